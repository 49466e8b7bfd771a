"""The staged output: moved into place whole, also where folders cannot be renamed."""

from __future__ import annotations

import pyarrow as pa
import pyarrow.fs as pafs
import pyarrow.parquet as pq
import pytest
from fsspec.implementations.local import LocalFileSystem

from zelvic.batch import output as output_module
from zelvic.batch.output import StagedOutput
from zelvic.batch.sources import Location


class NoFolderRenames(pafs.FSSpecHandler):
    """The local disk behaving like an object store: files move, folders do not."""

    def move(self, src: str, dest: str) -> None:
        if self.fs.isdir(src):
            raise pa.ArrowNotImplementedError("folders cannot be renamed here")
        super().move(src, dest)


@pytest.fixture
def object_store(monkeypatch):
    store = pafs.PyFileSystem(NoFolderRenames(LocalFileSystem()))
    monkeypatch.setattr(output_module, "locate", lambda path: Location(store, str(path), "store"))
    return store


def write_folder(location: Location, rows: int) -> None:
    location.filesystem.create_dir(location.path)
    for part in range(2):
        with location.filesystem.open_output_stream(f"{location.path}/part-{part}.parquet") as out:
            pq.write_table(pa.table({"id": list(range(rows))}), out)


def test_a_folder_replaces_a_folder_where_folders_cannot_be_renamed(tmp_path, object_store) -> None:
    target = tmp_path / "routed"
    target.mkdir()
    (target / "old.parquet").write_bytes(b"previous result")
    with StagedOutput(str(target)) as staged:
        write_folder(staged.staging, rows=3)
        assert staged.commit(6) == 6
    assert sorted(p.name for p in target.iterdir()) == ["part-0.parquet", "part-1.parquet"]
    assert pq.read_table(target).num_rows == 6
    assert [p.name for p in tmp_path.iterdir()] == ["routed"]


def test_a_short_count_keeps_the_old_output(tmp_path, object_store) -> None:
    target = tmp_path / "routed"
    target.mkdir()
    (target / "old.parquet").write_bytes(b"previous result")
    with (
        pytest.raises(RuntimeError, match="wrote 6 rows but read 7"),
        StagedOutput(str(target)) as staged,
    ):
        write_folder(staged.staging, rows=3)
        staged.commit(7)
    assert [p.name for p in target.iterdir()] == ["old.parquet"]
    assert [p.name for p in tmp_path.iterdir()] == ["routed"]
