"""The profile of a batch run, from a remote filesystem: read into memory and parsed there."""

from __future__ import annotations

import pyarrow.fs as pafs
import pytest
from zelvic_core_ext import RouterProfile

from batch.prompt_data import write_profile
from zelvic.batch import sources
from zelvic.profiles import load_profile


@pytest.fixture
def remote(tmp_path, monkeypatch) -> str:
    """A folder that `mock://` URIs name, on a filesystem other than the local one."""
    filesystem = pafs.SubTreeFileSystem(str(tmp_path), pafs.LocalFileSystem())

    def locate(uri: str) -> sources.Location:
        return sources.Location(filesystem, uri.removeprefix("mock://"), "mock")

    monkeypatch.setattr(sources, "locate", locate)
    return str(tmp_path)


@pytest.mark.parametrize("name", ["p.json", "p.msgpack"])
def test_a_remote_profile_loads_as_the_local_file(tmp_path, remote, name) -> None:
    local = write_profile(tmp_path, name, "float64")
    fetched = sources.fetch_profile(f"mock://{name}")
    assert isinstance(fetched, RouterProfile)
    assert fetched.to_json_string() == load_profile(local).to_json_string()


@pytest.mark.parametrize(
    ("uri", "message"),
    [
        ("mock://missing.json", "cannot read the profile 'mock://missing.json'"),
        ("mock://p.txt", "unknown profile format"),
    ],
)
def test_a_remote_profile_that_cannot_be_read_is_named(remote, uri, message) -> None:
    with pytest.raises(ValueError, match=message):
        sources.fetch_profile(uri)
