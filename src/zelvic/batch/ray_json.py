"""JSON Lines files as a Ray Data source, read by the same reader as the local engine.

Ray's own JSON reader falls back to parsing a file as one JSON document when pyarrow rejects a
line, which turns "row 17 has a number where text belongs" into a misleading parse error. This
source reads each file in chunks with one schema for the whole file and names the row of a bad
value, exactly as a local run does.
"""

from __future__ import annotations

from collections.abc import Iterator

import pyarrow as pa
import pyarrow.fs as pafs
from ray.data.datasource import FileBasedDatasource

from zelvic.batch.readers import read_batches, scan
from zelvic.batch.sources import JSON_LINES, InputFile, Location


class JsonLinesDatasource(FileBasedDatasource):
    """One read task per file; each file is scanned for its schema, then read in chunks."""

    def __init__(self, paths: list[str], filesystem: pafs.FileSystem) -> None:
        # Ray reads partitioning=None as "no partitioning"; its annotation leaves None out.
        super().__init__(
            paths,
            filesystem=filesystem,
            partitioning=None,  # type: ignore[arg-type]
            file_extensions=None,
        )

    def _read_stream(self, f: pa.NativeFile, path: str) -> Iterator[pa.Table]:
        # The stream Ray opened is not used: the file is read twice, schema first.
        scanned = scan(InputFile(Location(self._filesystem, path), JSON_LINES))
        yield from read_batches(scanned, scanned.schema, None)
