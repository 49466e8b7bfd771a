"""What the gateway serves with: the profile's router, the upstream of every model and the
prompt encoder, loaded and checked together and swapped as one on reload (or when the store's
version in force changes, `following`); and whether the gateway is ready (its first set loaded)
to serve."""

from __future__ import annotations

import asyncio
import logging
import os
from collections.abc import Callable
from dataclasses import dataclass
from functools import partial
from pathlib import Path

import numpy as np
from zelvic_core_ext import RouterProfile

from zelvic.calling.endpoints import Target
from zelvic.calling.money import Price, Prices
from zelvic.config.settings import GatewayConfig
from zelvic.embed import profile_encoder
from zelvic.encoder.protocol import Embedder
from zelvic.gateway.capabilities import Capabilities
from zelvic.gateway.embedding import EmbeddingPool, load_default_embedder
from zelvic.gateway.errors import GatewayError
from zelvic.gateway.lineage import ServedVersion, file_lineage
from zelvic.learning import load_version
from zelvic.profiles import ProfileDocument, clusters_digest, profile_digest, profile_from_bytes
from zelvic.routing import ProfileRouter
from zelvic.store import Store, StoreError
from zelvic.store.versions import StoredProfile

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
    inline: bool = False  # the encoder embeds on the event loop (gateway/embedding.py)
    # The store's version it is (None without a store, or while the store was not reached).
    version: ServedVersion | None = None

    @property
    def where_embedded(self) -> str:
        where = "on the event loop" if self.inline else "in the embedding threads"
        return f"{self.embedding_model} embeds {where}"

    def described(self, path: str) -> str:
        """What is served, for the log: the store's version, else the file."""
        if self.version is None:
            return f"profile {path}"
        return f"profile version {self.version.id} (lineage {self.version.lineage[:12]})"


class ProfileError(ValueError):
    """The profile file cannot be served; the message names the file once."""


class Superseded(Exception):
    """A version loaded for a lineage that the gateway no longer serves (a reload changed it
    meanwhile): it is not swapped in."""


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
        self.pool = EmbeddingPool(config.embed.threads)
        # Versions in force refused (damaged, or not servable here): id -> promotion, logged once.
        self.refused: dict[int, int | None] = {}
        self.serving: Serving | None = self.load() if load else None
        self.failure: str | None = None  # why the first set could not be loaded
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
        log.info(
            "ready: %s, %d models, %s", serving.described(self.profile_path),
            len(serving.targets), serving.where_embedded,
        )  # fmt: skip

    def read_file(self) -> RouterProfile:
        """The profile file, validated; errors name the file once."""
        try:
            data = Path(self.profile_path).read_bytes()
        except OSError as error:
            raise ProfileError(f"{self.profile_path}: cannot be read: {error.strerror}") from None
        try:
            profile = profile_from_bytes(data, self.profile_path)
            profile.validate()
        except (RuntimeError, ValueError) as error:
            raise ProfileError(f"{self.profile_path}: {error}") from None
        return profile

    def read_profile(self) -> tuple[ProfileRouter, dict[str, Target], str]:
        """The profile file's router, every model's target and the encoder's name: what can be
        checked without loading the encoder. Errors name the file once."""
        return self.checked(self.read_file(), self.profile_path)

    def checked(
        self, profile: RouterProfile, where: str
    ) -> tuple[ProfileRouter, dict[str, Target], str]:
        """A profile's router, its models' targets and its encoder's name; errors name `where`
        (the file, or a version of the store) or the configuration file."""
        try:
            router = ProfileRouter(profile)
        except (RuntimeError, ValueError) as error:
            raise ProfileError(f"{where}: {error}") from None
        # Errors name the configuration file.
        targets = self.config.targets(router.model_ids)
        self.config.check_models(router.model_ids)
        return router, targets, profile_encoder(profile.embedding_model)

    def serving_of(
        self, profile: RouterProfile, where: str, version: ServedVersion | None = None
    ) -> Serving:
        """Loads and checks a profile: it validates, every model has an upstream, and the
        encoder it names is loaded and gives rows of the profile's dimension."""
        router, targets, name = self.checked(profile, where)
        embedder = self.embedders.get(name)
        if embedder is None:
            embedder = self.embedder_factory(name)
        rows = np.asarray(embedder.embed([WARM_UP_TEXT]))
        if rows.ndim != 2 or rows.shape[1] != router.dim:
            raise ProfileError(
                f"{where}: the embedding model '{name}' gives vectors of shape "
                f"{rows.shape[1:]} but the profile has dimension {router.dim}"
            )
        self.embedders[name] = embedder
        inline = self.pool.runs_inline(embedder, WARM_UP_TEXT)
        capabilities = Capabilities(self.config.models, router.model_ids)
        facts = ProfileFacts.of(router.document)
        return Serving(router, targets, embedder, name, facts, capabilities, inline, version)

    def load(self) -> Serving:
        """The profile file, checked; with a store, the version in force of the file's lineage
        in its place (the file stays served, and says why, when that version cannot be)."""
        profile = self.read_file()
        store = self.config.store
        if store is None:
            return self.serving_of(profile, self.profile_path)
        document = ProfileDocument.of(profile)
        try:
            with Store.open(store.url, migrate=store.migrate) as opened:
                found = file_lineage(opened, document, self.profile_path)
        except StoreError as error:
            log.warning(
                "%s; %s is served as it is until the store is reachable", error, self.profile_name
            )
            return self.serving_of(profile, self.profile_path)
        file_version = ServedVersion.of(found.file_version)
        if found.in_force is not None and not self.passed_over(found.in_force):
            try:
                return self.serving_of_version(found.in_force)
            except Exception as error:  # whatever failed, the file's own version is served
                self.pass_over(found.in_force, error, file_version)
        return self.serving_of(profile, self.profile_path, file_version)

    def serving_of_version(self, stored: StoredProfile) -> Serving:
        """A stored version, shown intact (`zelvic.learning.load_version`) and checked as a
        file is; `DamagedVersion` or `ProfileError` when it cannot be served."""
        loaded = load_version(stored)
        where = f"profile version {stored.version.id}"
        return self.serving_of(
            loaded.document.to_profile(), where, ServedVersion.of(stored.version)
        )

    def passed_over(self, stored: StoredProfile) -> bool:
        """Whether this version, in force since the same promotion, was refused already."""
        version = stored.version
        return self.refused.get(version.id) == version.promoted_ms

    def pass_over(
        self, stored: StoredProfile, error: Exception, keeps: ServedVersion | None
    ) -> None:
        """Logs once that a version in force is not served, and remembers it."""
        version = stored.version
        self.refused[version.id] = version.promoted_ms
        kept = "nothing is served yet" if keeps is None else f"version {keeps.id} keeps serving"
        log.warning("profile version %d is not served, %s: %s", version.id, kept, error)

    async def follow(self, stored: StoredProfile) -> Serving:
        """Swaps in a newly promoted version of the lineage served (checked as a reload checks
        a file); `Superseded` when the gateway serves another lineage by then."""

        def load() -> Serving:
            current = self.serving
            lineage = (
                None if current is None or current.version is None else current.version.lineage
            )
            if lineage != stored.version.lineage:
                raise Superseded()
            return self.serving_of_version(stored)

        return await self.swap_in(load)

    async def reload(self) -> Serving:
        """Reloads the profile file; on any error the current set keeps serving and the error
        propagates with its message."""
        serving = await self.swap_in()
        served = "" if serving.version is None else f" ({serving.described(self.profile_path)})"
        log.info(
            "profile reloaded from %s%s: %d models, %s", self.profile_path, served,
            len(serving.targets), serving.where_embedded,
        )  # fmt: skip
        return serving

    async def swap_in(self, load: Callable[[], Serving] | None = None) -> Serving:
        """Loads a set in a worker thread (the profile file's, by default) and swaps it in;
        one load at a time."""
        async with self._reload_lock:
            serving = await asyncio.to_thread(load or self.load)
            self.serving = serving
            self.failure = None
            return serving

    async def embed(self, serving: Serving, text: str) -> np.ndarray:
        return await self.pool.embed_one(serving.embedder, text, serving.inline)

    def close(self) -> None:
        self.pool.close()
