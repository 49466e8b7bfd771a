"""What the gateway serves with: the profile's router, the upstream of every model and the
prompt encoder, loaded and checked together and swapped as one on reload."""

from __future__ import annotations

import asyncio
import logging
import os
from collections.abc import Callable
from dataclasses import dataclass
from functools import partial

import numpy as np

from zelvic.embed import DEFAULT_EMBEDDER
from zelvic.gateway.config import GatewayConfig, Target
from zelvic.gateway.embedding import Embedder, EmbeddingPool, load_default_embedder
from zelvic.profiles import load_profile
from zelvic.routing import ProfileRouter

log = logging.getLogger("zelvic.gateway")

EmbedderFactory = Callable[[str], Embedder]
# The text embedded once at load: it checks the encoder's dimension and warms it up, so the
# first request does not pay for lazy initialisation.
WARM_UP_TEXT = "How many prime numbers are there below one hundred?"


@dataclass(frozen=True)
class Serving:
    """One consistent set: a request reads it once and keeps it, whatever a reload does."""

    router: ProfileRouter
    targets: dict[str, Target]
    embedder: Embedder
    embedding_model: str


class Gateway:
    """The serving state of one gateway process. Loading is synchronous and complete before the
    server listens; `reload` loads a new set in a worker thread and swaps it in only if all of it
    loaded and checked out."""

    def __init__(
        self,
        config: GatewayConfig,
        profile_path: str | os.PathLike[str],
        embedder_factory: EmbedderFactory | None = None,
    ) -> None:
        """`embedder_factory` makes the encoder a profile names; by default the local one at
        the configured `embed_precision`."""
        self.config = config
        self.profile_path = os.fspath(profile_path)
        self.embedder_factory = embedder_factory or partial(
            load_default_embedder, precision=config.gateway.embed_precision
        )
        self.embedders: dict[str, Embedder] = {}
        self.serving = self.load()
        self.pool = EmbeddingPool(config.gateway.embed_threads)
        self._reload_lock = asyncio.Lock()

    @property
    def ready(self) -> bool:
        return self.serving is not None

    def load(self) -> Serving:
        """Loads and checks the profile file: it validates, every model has an upstream, and the
        encoder it names is loaded and gives rows of the profile's dimension."""
        profile = load_profile(self.profile_path)
        profile.validate()
        router = ProfileRouter(profile)
        targets = self.config.targets(router.model_ids)
        name = profile.embedding_model or DEFAULT_EMBEDDER
        embedder = self.embedders.get(name)
        if embedder is None:
            embedder = self.embedder_factory(name)
        rows = np.asarray(embedder.embed([WARM_UP_TEXT]))
        if rows.ndim != 2 or rows.shape[1] != router.dim:
            raise ValueError(
                f"{self.profile_path}: the embedding model '{name}' gives vectors of shape "
                f"{rows.shape[1:]} but the profile has dimension {router.dim}"
            )
        self.embedders[name] = embedder
        return Serving(router, targets, embedder, name)

    async def reload(self) -> Serving:
        """Reloads the profile file; on any error the current set keeps serving and the error
        propagates with its message."""
        async with self._reload_lock:
            serving = await asyncio.to_thread(self.load)
            self.serving = serving
            log.info("profile reloaded from %s: %d models", self.profile_path, len(serving.targets))
            return serving

    async def embed(self, serving: Serving, text: str) -> np.ndarray:
        return await self.pool.embed_one(serving.embedder, text)

    def close(self) -> None:
        self.pool.close()
