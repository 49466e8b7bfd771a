"""Fixtures of the batch tests: the profile, the prompts, a stand-in encoder, and one local
Ray cluster for the whole test session."""

from __future__ import annotations

import os
import shutil
import tempfile
from collections.abc import Iterator
from typing import Any

import pytest
from batch.prompt_data import FakeEmbedder, Prompts, write_profile


@pytest.fixture(scope="session")
def profile_path(tmp_path_factory: pytest.TempPathFactory) -> str:
    return write_profile(tmp_path_factory.mktemp("profile"), "profile.json")


@pytest.fixture(scope="session")
def prompts() -> Prompts:
    return Prompts()


@pytest.fixture
def embedder(prompts: Prompts) -> FakeEmbedder:
    return FakeEmbedder(prompts)


@pytest.fixture(autouse=True, scope="session")
def private_cache_folder(tmp_path_factory: pytest.TempPathFactory) -> Iterator[str]:
    """The prompt encoder builds its graphs in a cache folder of the tests' own."""
    folder = str(tmp_path_factory.mktemp("xdg-cache"))
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("XDG_CACHE_HOME", folder)
        yield folder


@pytest.fixture(scope="session")
def ray_cluster(private_cache_folder: str) -> Iterator[Any]:
    """One local Ray cluster of two CPUs for every Ray test: no dashboard, services on
    loopback, its files in a temporary folder removed at the end."""
    from zelvic.batch.ray_engine import LOCAL_CLUSTER_ENVIRONMENT

    # Loopback only, no usage statistics: set before Ray is first imported.
    for name, value in LOCAL_CLUSTER_ENVIRONMENT.items():
        os.environ.setdefault(name, value)
    ray = pytest.importorskip("ray")
    # Short: Ray's socket paths inside it must stay under the Unix socket path limit.
    folder = tempfile.mkdtemp(prefix="zray-", dir="/tmp")
    ray.init(
        num_cpus=2,
        include_dashboard=False,
        log_to_driver=False,
        _temp_dir=folder,
        runtime_env={"env_vars": {"OMP_NUM_THREADS": "1", "XDG_CACHE_HOME": private_cache_folder}},
    )
    try:
        yield ray
    finally:
        ray.shutdown()
        shutil.rmtree(folder, ignore_errors=True)
