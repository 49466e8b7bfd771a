"""Reading input files in batches of bounded size, Parquet and JSON Lines alike.

A JSON Lines file is read twice: once to learn the type of every column over the whole file
(a column that is empty in the first thousand rows and filled later is common in logs), then
with that schema in force, so every batch has the same columns and types. Both passes hold one
chunk of the file at a time. A Parquet file's schema and row count come from its footer.
"""

from __future__ import annotations

import re
from collections.abc import Iterator
from dataclasses import dataclass

import pyarrow as pa
import pyarrow.json as paj
import pyarrow.parquet as pq

from zelvic.batch.errors import BatchInputError
from zelvic.batch.sources import PARQUET, READ_ERRORS, InputFile

JSON_CHUNK_BYTES = 16 << 20
PARQUET_BATCH_ROWS = 64 * 1024
# pyarrow names the row of a JSON error within the block it was parsing.
JSON_ROW_ERROR = re.compile(r"(?:JSON parse error: )?(?P<what>.*?)(?: in row (?P<row>\d+))?$")


@dataclass(frozen=True)
class ScannedFile:
    """An input file with the schema and row count of its whole content."""

    file: InputFile
    schema: pa.Schema
    rows: int


def scan(file: InputFile) -> ScannedFile:
    if file.format == PARQUET:
        try:
            with file.location.filesystem.open_input_file(file.location.path) as stream:
                metadata = pq.read_metadata(stream)
        except READ_ERRORS as error:
            raise BatchInputError(f"{file.name}: cannot read it as Parquet ({error})") from None
        return ScannedFile(file, metadata.schema.to_arrow_schema(), metadata.num_rows)
    schemas, rows = [], 0
    for chunk in _json_chunks(file, None):
        schemas.append(chunk.schema)
        rows += chunk.num_rows
    if not schemas:
        return ScannedFile(file, pa.schema([]), 0)
    try:
        schema = pa.unify_schemas(schemas, promote_options="permissive")
    except (pa.ArrowInvalid, pa.ArrowTypeError) as error:
        raise BatchInputError(
            f"{file.name}: a column changes type between rows ({error})"
        ) from None
    return ScannedFile(file, schema, rows)


def read_batches(
    scanned: ScannedFile, schema: pa.Schema, batch_size: int | None
) -> Iterator[pa.Table]:
    """The file's rows in order, in tables of at most `batch_size` rows (None: as read) with
    exactly `schema` (columns the file lacks are null)."""
    file = scanned.file
    if file.format == PARQUET:
        chunks = _parquet_chunks(file, batch_size or PARQUET_BATCH_ROWS)
    else:
        chunks = _json_chunks(file, schema.remove_metadata())
    for chunk in chunks:
        chunk = conform(chunk, schema)
        step = batch_size or max(chunk.num_rows, 1)
        for start in range(0, chunk.num_rows, step):
            yield chunk.slice(start, step)


def conform(table: pa.Table, schema: pa.Schema) -> pa.Table:
    """`table` with the columns of `schema`, in its order and types; missing ones null."""
    if table.schema.equals(schema):
        return table
    columns = []
    for field in schema:
        if field.name in table.column_names:
            column = table.column(field.name)
            columns.append(column if column.type == field.type else column.cast(field.type))
        else:
            columns.append(pa.nulls(table.num_rows, field.type))
    return pa.Table.from_arrays(columns, schema=schema)


def _parquet_chunks(file: InputFile, batch_size: int) -> Iterator[pa.Table]:
    try:
        with file.location.filesystem.open_input_file(file.location.path) as stream:
            for batch in pq.ParquetFile(stream).iter_batches(batch_size=batch_size):
                yield pa.Table.from_batches([batch])
    except READ_ERRORS as error:
        raise BatchInputError(f"{file.name}: cannot read it as Parquet ({error})") from None


def _json_chunks(file: InputFile, schema: pa.Schema | None) -> Iterator[pa.Table]:
    """Tables of whole lines, about JSON_CHUNK_BYTES of text each; with `schema` every table
    has exactly its columns, without it each table's types are inferred from its own rows."""
    if schema is None:
        options = paj.ParseOptions()
    else:
        options = paj.ParseOptions(explicit_schema=schema, unexpected_field_behavior="ignore")
    rows = 0
    try:
        stream = file.location.filesystem.open_input_stream(file.location.path)
    except READ_ERRORS as error:
        raise BatchInputError(f"{file.name}: cannot read it ({error})") from None
    with stream:
        for text in _whole_lines(stream, file):
            try:
                table = paj.read_json(
                    pa.BufferReader(text),
                    read_options=paj.ReadOptions(block_size=len(text)),
                    parse_options=options,
                )
            except (pa.ArrowInvalid, pa.ArrowTypeError) as error:
                raise _json_error(file, rows, str(error)) from None
            rows += table.num_rows
            yield table


def _whole_lines(stream: pa.NativeFile, file: InputFile) -> Iterator[bytes]:
    carry = b""
    while True:
        try:
            data = stream.read(JSON_CHUNK_BYTES)
        except READ_ERRORS as error:
            raise BatchInputError(f"{file.name}: cannot read it ({error})") from None
        if not data:
            break
        data = carry + data
        cut = data.rfind(b"\n") + 1
        carry = data[cut:]
        if data[:cut].strip():
            yield data[:cut]
    if carry.strip():
        yield carry


def _json_error(file: InputFile, first_row: int, message: str) -> BatchInputError:
    match = JSON_ROW_ERROR.match(message)
    assert match is not None  # the pattern matches any text
    what = re.sub(r"Column\(/?([^)]*)\)", r"column '\1'", match["what"])
    if "changed from" in what:
        what = f"{what}; a column holds values of one type"
    else:
        what = f"not JSON Lines ({what})"
    if match["row"] is None:
        return BatchInputError(f"{file.name}: {what}")
    return BatchInputError(f"{file.name}, row {first_row + int(match['row'])}: {what}")
