"""Routing a dataset in this process: files streamed in batches, in row order, into one
Parquet file. Memory stays bounded by a batch and a row group, whatever the input size."""

from __future__ import annotations

import contextlib
import time
from collections.abc import Callable, Iterator

import pyarrow as pa
import pyarrow.parquet as pq

from zelvic.batch.batch_router import BatchRouter, BatchSettings
from zelvic.batch.errors import BatchInputError
from zelvic.batch.output import StagedOutput
from zelvic.batch.plan import Plan, RunSummary, default_batch_rows, plan_run
from zelvic.batch.prefetch import prefetched
from zelvic.batch.readers import ScannedFile, read_batches
from zelvic.encoder.protocol import Embedder

# Routed rows are gathered into row groups of about this many rows (or bytes) before they are
# written: one small row group per batch would make a slow file to read back.
ROW_GROUP_ROWS = 128 * 1024
ROW_GROUP_BYTES = 64 << 20


Progress = Callable[[int], None]


def route_local(
    inputs: list[str],
    output: str,
    settings: BatchSettings,
    *,
    batch_size: int | None = None,
    progress: bool = False,
    embedder: Embedder | None = None,
) -> RunSummary:
    """Routes every row of `inputs` into the Parquet file `output`, keeping row order."""
    started = time.perf_counter()
    router = BatchRouter(settings, embedder)  # a bad profile, model id or bias fails first
    plan = plan_run(inputs, settings)
    rows = batch_size or default_batch_rows(settings)
    with StagedOutput(output) as staged, _progress_bar(plan.rows, progress) as advance:
        rows_read = _write(plan, router, staged, rows, advance)
        written = staged.commit(rows_read)
    return RunSummary(staged.target.uri, written, len(plan.files), time.perf_counter() - started)


def _write(
    plan: Plan, router: BatchRouter, staged: StagedOutput, batch_rows: int, advance: Progress
) -> int:
    rows_read = 0
    pending: list[pa.Table] = []
    location = staged.staging
    with (
        pq.ParquetWriter(
            location.path, plan.output_schema, filesystem=location.filesystem
        ) as writer,
        contextlib.closing(prefetched(_batches(plan, batch_rows))) as batches,  # stops the reader
    ):
        for scanned, first_row, batch in batches:
            try:
                routed = router.route_table(batch)
            except BatchInputError as error:
                raise error.locate(scanned.file.name, first_row) from None
            pending.append(routed)
            rows_read += batch.num_rows
            advance(batch.num_rows)
            if sum(t.num_rows for t in pending) >= ROW_GROUP_ROWS or (
                sum(t.nbytes for t in pending) >= ROW_GROUP_BYTES
            ):
                _flush(writer, pending, plan.output_schema)
        _flush(writer, pending, plan.output_schema)
    return rows_read


def _batches(plan: Plan, batch_rows: int) -> Iterator[tuple[ScannedFile, int, pa.Table]]:
    """Every batch of every file, with the file and the row of that file it starts at."""
    for scanned in plan.files:
        first_row = 0
        for batch in read_batches(scanned, plan.input_schema, batch_rows):
            yield scanned, first_row, batch
            first_row += batch.num_rows


def _flush(writer: pq.ParquetWriter, pending: list[pa.Table], schema: pa.Schema) -> None:
    if pending:
        table = pa.concat_tables(pending)
        writer.write_table(table if table.schema.equals(schema) else table.cast(schema))
        pending.clear()


class _progress_bar:
    """A tqdm bar counted in rows on a terminal; nothing elsewhere or without tqdm."""

    def __init__(self, total: int, show: bool) -> None:
        self.bar = None
        if show:
            try:
                from tqdm import tqdm
            except ImportError:
                return
            self.bar = tqdm(total=total, unit="row", desc="routing", disable=None)

    def __enter__(self) -> Progress:
        return self.bar.update if self.bar is not None else (lambda rows: None)

    def __exit__(self, *exc: object) -> None:
        if self.bar is not None:
            self.bar.close()
