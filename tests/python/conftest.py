"""Profiles built in Python for the tests: small, readable and fully under the test's control;
and the session's surroundings: a cache folder of its own, and no proxy between loopback peers."""

from __future__ import annotations

import json
import subprocess
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import numpy as np
import pytest
from postgres_server import PostgresServer

from zelvic.profiles import ModelEntry, ProfileDocument, RoutingSettings

ProfileDict = dict[str, Any]


def make_profile_dict(
    centers: list[list[float]] | np.ndarray,
    models: list[tuple[str, str, float, float, list[float]]],
    *,
    dtype: str = "float32",
    **routing: Any,
) -> ProfileDict:
    """A JSON profile document; each model is (provider, name, input price, output price, rates)."""
    return ProfileDocument(
        centres=np.asarray(centers, dtype=np.float64),
        models=tuple(ModelEntry(p, n, i, o, tuple(r)) for p, n, i, o, r in models),
        embedding_model="test-embedder",
        dtype=dtype,
        silhouette_score=0.25,
        routing=RoutingSettings(**routing),
    ).to_dict()


# Three models whose order flips with the cost bias: cheap "a/small" is worst, "b/large" best.
ABC_MODELS = [
    ("a", "small", 1.0, 3.0, [0.30, 0.60]),
    ("b", "large", 10.0, 30.0, [0.10, 0.20]),
    ("c", "medium", 4.0, 6.0, [0.20, 0.40]),
]
ABC_CENTERS = [[0.0, 0.0, 0.0], [1.0, 1.0, 1.0]]


@pytest.fixture
def abc_profile() -> Callable[..., str]:
    """JSON text of the two-cluster, three-model profile, in either element type."""

    def build(dtype: str = "float32", **routing: Any) -> str:
        return json.dumps(make_profile_dict(ABC_CENTERS, ABC_MODELS, dtype=dtype, **routing))

    return build


# HTTP clients (httpx, the official client) take proxies from the environment; a proxy set on a
# CI host must never stand between a test and the servers it starts on loopback.
PROXY_VARIABLES = ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY")
LOOPBACK = "127.0.0.1,localhost,::1"


@pytest.fixture(autouse=True, scope="session")
def private_cache_folder(tmp_path_factory: pytest.TempPathFactory) -> Iterator[str]:
    """A cache folder (`XDG_CACHE_HOME`) of the session's own, never the user's: the encoder's
    graphs are built there once per session; matplotlib's too. Restored when the session ends."""
    folder = str(tmp_path_factory.mktemp("xdg-cache"))
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("XDG_CACHE_HOME", folder)
        # matplotlib keeps its font cache in ~/.config/matplotlib otherwise.
        patch.setenv("MPLCONFIGDIR", str(tmp_path_factory.mktemp("matplotlib")))
        for name in PROXY_VARIABLES:
            patch.delenv(name, raising=False)
            patch.delenv(name.lower(), raising=False)
        patch.setenv("NO_PROXY", LOOPBACK)
        patch.setenv("no_proxy", LOOPBACK)
        yield folder


# ==== A PostgreSQL server for the store's tests: one per session, started when first needed.


@pytest.fixture(scope="session")
def postgres_server() -> Iterator[PostgresServer]:
    try:
        import psycopg  # noqa: F401

        server = PostgresServer()
    except (ImportError, RuntimeError) as error:
        pytest.skip(f"PostgreSQL cannot start here: {error}")
    try:
        server.start()
    except (RuntimeError, subprocess.SubprocessError) as error:
        server.close()
        pytest.skip(f"PostgreSQL cannot start here: {error}")
    yield server
    server.close()


@pytest.fixture(params=["sqlite", "postgresql"])
def store_url(request: pytest.FixtureRequest, tmp_path: Path) -> str:
    """A URL for a store not made yet: a SQLite file, or an empty PostgreSQL database."""
    if request.param == "sqlite":
        return f"sqlite:///{tmp_path / 'zelvic.db'}"
    server: PostgresServer = request.getfixturevalue("postgres_server")
    return server.new_database()
