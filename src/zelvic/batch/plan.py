"""What a run will read and write, settled before any row is routed: the input files, the
schema they share, and the output schema (a bad input fails here, before any routing work); and
what a finished run of either engine reports."""

from __future__ import annotations

from dataclasses import dataclass

import pyarrow as pa

from zelvic.batch.batch_router import BatchSettings
from zelvic.batch.columns import (
    DECISION_COLUMNS,
    DECISION_FIELDS,
    is_list_type,
    is_number_type,
    is_text_type,
)
from zelvic.batch.errors import BatchInputError
from zelvic.batch.readers import ScannedFile, scan
from zelvic.batch.sources import expand_inputs

# Rows per batch when --batch-size is not given: the encoder's cost makes a text batch take
# seconds, so text batches stay small enough for a progress bar that moves.
DEFAULT_BATCH_ROWS = {"text": 256, "embedding": 4096}


def default_batch_rows(settings: BatchSettings) -> int:
    return DEFAULT_BATCH_ROWS["text" if settings.embeds_text else "embedding"]


@dataclass(frozen=True)
class RunSummary:
    """What a finished run wrote."""

    output: str
    rows: int
    files: int
    seconds: float


@dataclass(frozen=True)
class Plan:
    files: list[ScannedFile]
    input_schema: pa.Schema
    output_schema: pa.Schema

    @property
    def rows(self) -> int:
        return sum(f.rows for f in self.files)


def plan_run(inputs: list[str], settings: BatchSettings) -> Plan:
    files = [scan(f) for f in expand_inputs(inputs)]
    column = settings.column
    for scanned in files:
        if scanned.rows and column not in scanned.schema.names:
            names = ", ".join(scanned.schema.names) or "none"
            raise BatchInputError(f"{scanned.file.name}: no column '{column}' (columns: {names})")
    try:
        schema = pa.unify_schemas([f.schema for f in files], promote_options="permissive")
    except (pa.ArrowInvalid, pa.ArrowTypeError) as error:
        raise BatchInputError(f"the input files disagree on a column's type ({error})") from None
    schema = schema.remove_metadata()  # e.g. pandas' notes on columns this run changes
    if column not in schema.names:
        raise BatchInputError(f"no input file has a column '{column}'")
    for scanned in files:
        if column in scanned.schema.names:
            _check_type(scanned, scanned.schema.field(column).type, settings)
    taken = [name for name in DECISION_COLUMNS if name in schema.names]
    if taken:
        raise BatchInputError(
            f"the input already has a column named {', '.join(map(repr, taken))}; "
            "routing adds it: rename or drop it first"
        )
    output = schema
    if not settings.embeds_text:
        output = output.remove(output.get_field_index(column))
    for field in DECISION_FIELDS:
        output = output.append(field)
    return Plan(files, schema, output)


def _check_type(scanned: ScannedFile, kind: pa.DataType, settings: BatchSettings) -> None:
    column = settings.column
    if pa.types.is_null(kind):
        return  # an empty column: the first row is reported when the batch is routed
    if settings.embeds_text:
        if not is_text_type(kind):
            raise BatchInputError(
                f"{scanned.file.name}: column '{column}' holds {kind} values, not text"
            )
        return
    if isinstance(kind, pa.BaseExtensionType):
        kind = kind.storage_type
    if not is_list_type(kind) or not (
        is_number_type(kind.value_type) or pa.types.is_null(kind.value_type)
    ):
        raise BatchInputError(
            f"{scanned.file.name}: column '{column}' holds {kind} values, not lists of numbers"
        )
