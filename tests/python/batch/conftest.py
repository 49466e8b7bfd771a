"""Fixtures of the batch tests: the profile, the prompts, a stand-in encoder, one local Ray
cluster for the package's Ray tests, and the two engines to run the same cases on."""

from __future__ import annotations

import shutil
import tempfile
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any

import pytest

from batch.prompt_data import FakeEmbedder, Prompts, write_profile
from zelvic.batch import BatchSettings
from zelvic.batch.local_engine import RunSummary, route_local


@pytest.fixture(scope="session")
def profile_path(tmp_path_factory: pytest.TempPathFactory) -> str:
    return write_profile(tmp_path_factory.mktemp("profile"), "profile.json")


@pytest.fixture(scope="session")
def prompts() -> Prompts:
    return Prompts()


@pytest.fixture
def embedder(prompts: Prompts) -> FakeEmbedder:
    return FakeEmbedder(prompts)


@pytest.fixture(scope="package")
def ray_cluster(private_cache_folder: str) -> Iterator[Any]:
    """One local Ray cluster of two CPUs for the Ray tests of this package, stopped when the
    package is done: no dashboard, services on loopback, its files in a temporary folder
    removed at the end, the environment it needs restored."""
    from zelvic.batch.ray_engine import LOCAL_CLUSTER_ENVIRONMENT

    with pytest.MonkeyPatch.context() as patch:
        # Loopback only, no usage statistics: set before Ray is first imported.
        for name, value in LOCAL_CLUSTER_ENVIRONMENT.items():
            patch.setenv(name, value)
        ray = pytest.importorskip("ray")
        # Short: Ray's socket paths inside it must stay under the Unix socket path limit.
        folder = tempfile.mkdtemp(prefix="zray-", dir="/tmp")
        # Ray keeps an auth token in ~/.ray: a home of the cluster's own keeps the user's clean.
        patch.setenv("HOME", folder)
        environment = {"OMP_NUM_THREADS": "1", "XDG_CACHE_HOME": private_cache_folder}
        try:
            ray.init(
                num_cpus=2,
                include_dashboard=False,
                log_to_driver=False,
                _temp_dir=folder,
                runtime_env={"env_vars": environment},
            )
            yield ray
        finally:
            ray.shutdown()
            shutil.rmtree(folder, ignore_errors=True)


@dataclass
class Engine:
    """One way to run a batch job: the local engine (one process, one output file) or the Ray
    engine (two workers on the package's cluster, one output folder)."""

    name: str

    def run(
        self,
        inputs: list[str],
        output: str,
        settings: BatchSettings,
        *,
        batch_size: int | None = None,
        embedder: FakeEmbedder | None = None,
    ) -> RunSummary:
        if self.name == "local":
            return route_local(inputs, output, settings, batch_size=batch_size, embedder=embedder)
        from zelvic.batch.ray_engine import route_ray

        assert embedder is None, "Ray workers embed with the profile's own encoder"
        return route_ray(inputs, output, settings, workers=2, batch_size=batch_size)


@pytest.fixture(params=["local", pytest.param("ray", marks=pytest.mark.ray)])
def engine(request: pytest.FixtureRequest) -> Engine:
    """Each engine in turn, so that a case written once runs on both."""
    if request.param == "ray":
        request.getfixturevalue("ray_cluster")
    return Engine(request.param)
