"""What the gateway serves with: the profile's router, the upstream of every model and the
prompt encoder, loaded and checked together and swapped as one on reload; and whether the
gateway is ready (its first set loaded) to serve."""

from __future__ import annotations

import asyncio
import logging
import os
from collections.abc import Callable
from dataclasses import dataclass
from functools import partial
from pathlib import Path

import numpy as np

from zelvic.calling.endpoints import Target
from zelvic.calling.money import Price, Prices
from zelvic.config.settings import GatewayConfig
from zelvic.embed import profile_encoder
from zelvic.gateway.capabilities import Capabilities
from zelvic.gateway.embedding import Embedder, EmbeddingPool, load_default_embedder
from zelvic.gateway.errors import GatewayError
from zelvic.profiles import ProfileDocument, clusters_digest, profile_digest, profile_from_bytes
from zelvic.routing import ProfileRouter

log = logging.getLogger("zelvic.gateway")

EmbedderFactory = Callable[[str], Embedder]
# The text embedded once at load: it checks the encoder's dimension and warms it up, so the
# first request does not pay for lazy initialisation.
WARM_UP_TEXT = "How many prime numbers are there below one hundred?"


@dataclass(frozen=True)
class ProfileFacts:
    """What records and money need of a profile, worked out once when it is loaded."""

    digest: str
    clusters: str
    prices: Prices  # by model id, in nano-dollars per token

    @classmethod
    def of(cls, document: ProfileDocument) -> ProfileFacts:
        prices = {
            m.model_id: Price.per_million(m.cost_per_1m_input_tokens, m.cost_per_1m_output_tokens)
            for m in document.models
        }
        return cls(profile_digest(document), clusters_digest(document), prices)


@dataclass(frozen=True)
class Serving:
    """One consistent set: a request reads it once and keeps it, whatever a reload does."""

    router: ProfileRouter
    targets: dict[str, Target]
    embedder: Embedder
    embedding_model: str
    facts: ProfileFacts
    capabilities: Capabilities  # what its models can do, as sets for the request path


class ProfileError(ValueError):
    """The profile file cannot be served; the message names the file once."""


class Gateway:
    """The serving state of one gateway process. The first set is loaded at once, or later with
    `load_first` (the server listens meanwhile and says it is not ready); `reload` loads a new
    set in a worker thread and swaps it in only if all of it loaded and checked out."""

    def __init__(
        self,
        config: GatewayConfig,
        profile_path: str | os.PathLike[str],
        embedder_factory: EmbedderFactory | None = None,
        *,
        load: bool = True,
    ) -> None:
        """`embedder_factory` makes the encoder a profile names; by default the local one at
        the configured `embed_precision`. `load=False` leaves the first set to `load_first`."""
        self.config = config
        self.profile_path = os.fspath(profile_path)
        self.profile_name = Path(self.profile_path).name  # what anyone may be told
        self.embedder_factory = embedder_factory or partial(
            load_default_embedder, precision=config.embed.precision
        )
        self.embedders: dict[str, Embedder] = {}
        self.serving: Serving | None = self.load() if load else None
        self.failure: str | None = None  # why the first set could not be loaded
        self.pool = EmbeddingPool(config.embed.threads)
        self._reload_lock = asyncio.Lock()

    @property
    def ready(self) -> bool:
        return self.serving is not None

    def current(self) -> Serving:
        """The set a request is served with; 503 until the first one is loaded."""
        serving = self.serving
        if serving is None:
            why = "is loading" if self.failure is None else "failed to start"
            raise GatewayError(
                503, f"the gateway {why}: not ready to serve", type="server_error", code="not_ready"
            )
        return serving

    async def load_first(self) -> None:
        """Loads the first set in a worker thread; a failure is kept (and logged) as the reason
        the gateway is not ready."""
        try:
            serving = await self.swap_in()
        except Exception as error:  # whatever failed, the process reports it and stays up
            self.failure = str(error)
            log.error("start-up failed, the gateway is not ready: %s", error)
            return
        log.info("ready: profile %s, %d models", self.profile_path, len(serving.targets))

    def read_profile(self) -> tuple[ProfileRouter, dict[str, Target], str]:
        """The profile file's router, every model's target and the encoder's name: what can be
        checked without loading the encoder. Errors name the file once."""
        try:
            data = Path(self.profile_path).read_bytes()
        except OSError as error:
            raise ProfileError(f"{self.profile_path}: cannot be read: {error.strerror}") from None
        try:
            profile = profile_from_bytes(data, self.profile_path)
            profile.validate()
            router = ProfileRouter(profile)
        except (RuntimeError, ValueError) as error:
            raise ProfileError(f"{self.profile_path}: {error}") from None
        # Errors name the configuration file.
        targets = self.config.targets(router.model_ids)
        self.config.check_models(router.model_ids)
        return router, targets, profile_encoder(profile.embedding_model)

    def load(self) -> Serving:
        """Loads and checks the profile file: it validates, every model has an upstream, and the
        encoder it names is loaded and gives rows of the profile's dimension."""
        router, targets, name = self.read_profile()
        embedder = self.embedders.get(name)
        if embedder is None:
            embedder = self.embedder_factory(name)
        rows = np.asarray(embedder.embed([WARM_UP_TEXT]))
        if rows.ndim != 2 or rows.shape[1] != router.dim:
            raise ProfileError(
                f"{self.profile_path}: the embedding model '{name}' gives vectors of shape "
                f"{rows.shape[1:]} but the profile has dimension {router.dim}"
            )
        self.embedders[name] = embedder
        capabilities = Capabilities(self.config.models, router.model_ids)
        facts = ProfileFacts.of(router.document)
        return Serving(router, targets, embedder, name, facts, capabilities)

    async def reload(self) -> Serving:
        """Reloads the profile file; on any error the current set keeps serving and the error
        propagates with its message."""
        serving = await self.swap_in()
        log.info("profile reloaded from %s: %d models", self.profile_path, len(serving.targets))
        return serving

    async def swap_in(self) -> Serving:
        async with self._reload_lock:
            serving = await asyncio.to_thread(self.load)
            self.serving = serving
            self.failure = None
            return serving

    async def embed(self, serving: Serving, text: str) -> np.ndarray:
        return await self.pool.embed_one(serving.embedder, text)

    def close(self) -> None:
        self.pool.close()
