"""Routing a dataset on a Ray cluster: read → a fixed pool of `BatchRouter` actors → Parquet.

`ray.init()` joins the cluster named by RAY_ADDRESS, or an already connected one, or starts a
local cluster of `workers` CPUs. Every actor builds its router and encoder once and routes
batch after batch. An actor reserves a little less CPU than it computes with, and reads and
writes reserve a quarter CPU each: actors holding every CPU would leave the read and write
tasks unscheduled and the pipeline waiting forever. The output is a folder of Parquet files;
rows keep no order (join them back on an id column).
"""

from __future__ import annotations

import contextlib
import dataclasses
import os
import time
from collections.abc import Iterator
from typing import Any

from zelvic.batch.batch_router import BatchRouter, BatchSettings
from zelvic.batch.errors import BatchInputError
from zelvic.batch.output import StagedOutput
from zelvic.batch.plan import RunSummary, default_batch_rows
from zelvic.batch.sources import PARQUET, InputFile, expand_inputs
from zelvic.extras import require

IO_TASK_CPUS = 0.25
ACTOR_CPU_HEADROOM = 0.2
LOCAL_CLUSTER_ENVIRONMENT = {
    "RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER": "0",
    "RAY_USAGE_STATS_ENABLED": "0",
}


def route_ray(
    inputs: list[str],
    output: str,
    settings: BatchSettings,
    *,
    workers: int = 1,
    batch_size: int | None = None,
    progress: bool = False,
) -> RunSummary:
    """Routes every row of `inputs` into the Parquet folder `output` with `workers` actors,
    each computing with `settings.threads` threads (default 1)."""
    ray = _import_ray()
    if workers < 1:
        raise ValueError(f"workers must be positive, got {workers}")
    started = time.perf_counter()
    files = expand_inputs(inputs)
    settings.profile_router()  # a bad profile, model id or bias fails before the cluster starts
    settings = dataclasses.replace(settings, threads=settings.threads or 1)
    joined = _connect(ray, workers)
    try:
        with _data_context(ray, enable_progress_bars=progress, raise_original_map_exception=True):
            return _run(ray, files, output, settings, workers, batch_size, started)
    except Exception as error:
        raise _plain_error(ray, error) from None
    finally:
        if joined:
            ray.shutdown()


def _run(
    ray: Any,
    files: list[InputFile],
    output: str,
    settings: BatchSettings,
    workers: int,
    batch_size: int | None,
    started: float,
) -> RunSummary:
    threads = settings.threads or 1
    dataset = _read(ray, files)
    rows_read = dataset.count()
    routed = dataset.map_batches(
        BatchRouter,
        fn_constructor_args=(settings,),
        compute=ray.data.ActorPoolStrategy(size=workers),
        num_cpus=actor_cpus(threads),
        batch_size=batch_size or default_batch_rows(settings),
        batch_format="pyarrow",
        udf_modifying_row_count=False,
    )
    with StagedOutput(output) as staged:
        folder = staged.staging
        folder.filesystem.create_dir(folder.path, recursive=True)
        routed.write_parquet(
            folder.path,
            filesystem=folder.filesystem,
            ray_remote_args={"num_cpus": IO_TASK_CPUS},
        )
        written = staged.commit(rows_read)
    return RunSummary(staged.target.uri, written, len(files), time.perf_counter() - started)


def actor_cpus(threads: int) -> float:
    """The CPU an actor of `threads` threads reserves: its threads less some headroom, so that
    reads and writes still find CPU when the actors of a small cluster have taken the rest."""
    return max(threads - ACTOR_CPU_HEADROOM, IO_TASK_CPUS)


def _import_ray() -> Any:
    if not os.environ.get("RAY_ADDRESS"):
        # A cluster of this machine alone: its services bind to loopback instead of the
        # machine's network address, and it reports no usage statistics (both read when Ray
        # is first imported).
        for name, value in LOCAL_CLUSTER_ENVIRONMENT.items():
            os.environ.setdefault(name, value)
    require("ray.data", "distributed")
    import ray

    return ray


def _connect(ray: Any, workers: int) -> bool:
    """Joins a cluster (True when this call started the connection and must end it)."""
    if ray.is_initialized():
        return False
    options: dict[str, Any] = {"include_dashboard": False, "log_to_driver": False}
    if not os.environ.get("RAY_ADDRESS"):
        options["num_cpus"] = workers
    ray.init(**options)
    return True


@contextlib.contextmanager
def _data_context(ray: Any, **changes: Any) -> Iterator[None]:
    """Ray Data settings for this run only (a dataset keeps the settings it was built with)."""
    context = ray.data.DataContext.get_current()
    before = {name: getattr(context, name) for name in changes}
    for name, value in changes.items():
        setattr(context, name, value)
    try:
        yield
    finally:
        for name, value in before.items():
            setattr(context, name, value)


def _read(ray: Any, files: list[InputFile]) -> Any:
    filesystems = {f.location.scheme for f in files}
    if len(filesystems) > 1:
        raise ValueError("the inputs are on several filesystems; give them from one")
    paths = [f.location.path for f in files]
    filesystem = files[0].location.filesystem
    if files[0].format == PARQUET:
        # The newer Parquet reader lists files in a task of one whole CPU that cannot be given
        # less (Ray 2.61): with the actors holding the cluster's CPUs it never runs. The
        # established reader has no such task and honours the CPU given to its reads.
        with _data_context(ray, use_datasource_v2=False):
            return ray.data.read_parquet(
                paths,
                filesystem=filesystem,
                partitioning=None,
                file_extensions=None,
                num_cpus=IO_TASK_CPUS,
            )
    from zelvic.batch.ray_json import JsonLinesDatasource

    return ray.data.read_datasource(JsonLinesDatasource(paths, filesystem), num_cpus=IO_TASK_CPUS)


def _plain_error(ray: Any, error: Exception) -> Exception:
    """The error a worker raised, without Ray's wrapping: bad input stays a one-line message."""
    current: BaseException = error
    for _ in range(16):  # cause chains are short; the bound guards against a cycle
        if not isinstance(current, ray.exceptions.RayError):
            if isinstance(current, BatchInputError):
                return BatchInputError(current.message)
            return current if isinstance(current, Exception) else error
        cause = getattr(current, "cause", None) or current.__cause__
        if cause is None:
            return error
        current = cause
    return error
