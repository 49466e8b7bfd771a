"""The routing profile document: the one place that knows its layout.

A profile travels between Python and the core in its MessagePack form (the centres as one
binary block), never by re-parsing JSON. `ProfileDocument` is the profile as plain Python
values: built from parts by training, read back part by part by the toolkit, turned into a
`RouterProfile` (validated) or a `Router` without a second parse. Model ids and the blended
price are spelled here and nowhere else.
"""

from __future__ import annotations

import dataclasses
import hashlib
import json
import os
import re
from collections.abc import Iterable
from dataclasses import dataclass, field
from typing import Any

import msgpack
import numpy as np
from zelvic_core_ext import Router, RouterProfile

JSON_SUFFIXES = (".json",)
MSGPACK_SUFFIXES = (".msgpack", ".mpk", ".mp")
DTYPES = ("float32", "float64")


class ProfileFormatError(ValueError):
    """The file extension names no profile format."""


# ==== Model ids and prices


def model_id(provider: str, model_name: str) -> str:
    """The id by which everything names a model: provider, "/", name, concatenated as is."""
    return f"{provider}/{model_name}"


def split_model_id(text: str) -> tuple[str, str]:
    """(provider, name) of a PROVIDER/NAME id given by a user; the name may contain "/"."""
    provider, slash, name = text.partition("/")
    if not slash or not provider or not name:
        raise ValueError(f"model id must be PROVIDER/NAME, got '{text}'")
    return provider, name


def blended_price(cost_in: float, cost_out: float) -> float:
    """The price routing weighs: the mean of input and output price, in the core's 32-bit
    arithmetic (sum first, then half), so that Python and the scorer agree to the bit."""
    return float((np.float32(cost_in) + np.float32(cost_out)) * np.float32(0.5))


class PricedModel:
    """A model's id and blended price, for any record with a model's names and two prices."""

    provider: str
    model_name: str
    cost_per_1m_input_tokens: float
    cost_per_1m_output_tokens: float

    @property
    def model_id(self) -> str:
        return model_id(self.provider, self.model_name)

    @property
    def price(self) -> float:
        """The blended price per million tokens that routing weighs."""
        return blended_price(self.cost_per_1m_input_tokens, self.cost_per_1m_output_tokens)


@dataclass(frozen=True)
class ModelEntry(PricedModel):
    """One candidate model of a profile."""

    provider: str
    model_name: str
    cost_per_1m_input_tokens: float
    cost_per_1m_output_tokens: float
    error_rates: tuple[float, ...] = ()

    def with_rates(self, rates: Iterable[float]) -> ModelEntry:
        return dataclasses.replace(self, error_rates=tuple(float(r) for r in rates))


@dataclass(frozen=True)
class ClusteringSettings:
    """How the centres were made; recorded, not acted on by routing."""

    max_iter: int = 300
    random_state: int = 42
    n_init: int = 10
    algorithm: str = "lloyd"
    normalization_strategy: str = "l2"


@dataclass(frozen=True)
class RoutingSettings:
    lambda_min: float = 0.0
    lambda_max: float = 2.0
    default_cost_preference: float = 0.5
    max_alternatives: int = 5


# ==== The document


@dataclass(frozen=True)
class ProfileDocument:
    """A whole profile as Python values; `centres` is clusters x dimension in `dtype`."""

    centres: np.ndarray
    models: tuple[ModelEntry, ...]
    embedding_model: str = ""
    dtype: str = "float32"
    silhouette_score: float = 0.0
    allow_trust_remote_code: bool = False
    clustering: ClusteringSettings = field(default_factory=ClusteringSettings)
    routing: RoutingSettings = field(default_factory=RoutingSettings)

    def __post_init__(self) -> None:
        if self.dtype not in DTYPES:
            raise ValueError(f"dtype must be 'float32' or 'float64', got '{self.dtype}'")
        centres = np.ascontiguousarray(self.centres, dtype=self.dtype)
        if centres.ndim != 2:
            raise ValueError(f"centres must be two-dimensional, got shape {centres.shape}")
        object.__setattr__(self, "centres", centres)
        object.__setattr__(self, "models", tuple(self.models))

    # ---- Reading parts back

    @property
    def n_clusters(self) -> int:
        return int(self.centres.shape[0])

    @property
    def dim(self) -> int:
        return int(self.centres.shape[1])

    @property
    def model_ids(self) -> list[str]:
        return [m.model_id for m in self.models]

    @property
    def prices(self) -> np.ndarray:
        """Blended price of every model, in profile order."""
        return np.array([m.price for m in self.models], dtype=np.float64)

    @property
    def error_rates(self) -> np.ndarray:
        """Clusters x models error rates, as the core holds them (32-bit)."""
        return np.array([m.error_rates for m in self.models], dtype=np.float32).T.reshape(
            self.n_clusters, len(self.models)
        )

    def replace(self, **changes: Any) -> ProfileDocument:
        return dataclasses.replace(self, **changes)

    # ---- Conversions

    @classmethod
    def of(cls, profile: RouterProfile) -> ProfileDocument:
        """The document of a loaded profile (through its MessagePack form)."""
        return cls.from_msgpack(profile.to_msgpack_bytes())

    @classmethod
    def from_msgpack(cls, data: bytes) -> ProfileDocument:
        root = msgpack.unpackb(data, raw=False, strict_map_key=False)
        meta, block = root["metadata"], root["cluster_centers"]
        dtype = "float64" if meta.get("dtype") == "float64" else "float32"
        centres = np.frombuffer(block["data"], dtype=np.dtype(dtype).newbyteorder("<"))
        return cls(
            centres=centres.reshape(block["n_clusters"], block["feature_dim"]),
            models=tuple(
                ModelEntry(
                    m["provider"],
                    m["model_name"],
                    float(m["cost_per_1m_input_tokens"]),
                    float(m["cost_per_1m_output_tokens"]),
                    tuple(float(r) for r in m["error_rates"]),
                )
                for m in root["models"]
            ),
            embedding_model=meta["embedding_model"],
            dtype=dtype,
            silhouette_score=float(meta.get("silhouette_score", 0.0)),
            allow_trust_remote_code=bool(meta.get("allow_trust_remote_code", False)),
            clustering=ClusteringSettings(**meta.get("clustering", {})),
            routing=RoutingSettings(**meta.get("routing", {})),
        )

    def to_dict(self) -> dict[str, Any]:
        """The JSON layout of the document, as plain data."""
        return {
            "metadata": {
                "n_clusters": self.n_clusters,
                "embedding_model": self.embedding_model,
                "dtype": self.dtype,
                "silhouette_score": float(self.silhouette_score),
                "allow_trust_remote_code": bool(self.allow_trust_remote_code),
                "clustering": dataclasses.asdict(self.clustering),
                "routing": dataclasses.asdict(self.routing),
            },
            "cluster_centers": {
                "n_clusters": self.n_clusters,
                "feature_dim": self.dim,
                "dtype": self.dtype,
                "cluster_centers": self.centres.tolist(),
            },
            "models": [
                {
                    "provider": m.provider,
                    "model_name": m.model_name,
                    "cost_per_1m_input_tokens": float(m.cost_per_1m_input_tokens),
                    "cost_per_1m_output_tokens": float(m.cost_per_1m_output_tokens),
                    "error_rates": [float(r) for r in m.error_rates],
                }
                for m in self.models
            ],
        }

    def to_json(self) -> str:
        return json.dumps(self.to_dict())

    def to_msgpack(self) -> bytes:
        """The MessagePack form the core reads: the centres as one little-endian block."""
        layout = self.to_dict()
        centres = layout["cluster_centers"]
        del centres["cluster_centers"]
        little = self.centres.astype(self.centres.dtype.newbyteorder("<"), copy=False)
        centres["data"] = little.tobytes()
        packed: bytes = msgpack.packb(layout, use_bin_type=True)
        return packed

    def to_profile(self, *, validate: bool = True) -> RouterProfile:
        """The native profile; validated unless asked not to (a built profile must be usable)."""
        profile = RouterProfile.from_msgpack_bytes(self.to_msgpack())
        if validate:
            profile.validate()
        return profile


# ==== Files and routers


def profile_format(path: str | os.PathLike[str]) -> str:
    """ "json" or "msgpack", from the extension of `path`."""
    suffix = os.path.splitext(os.fspath(path))[1].lower()
    if suffix in JSON_SUFFIXES:
        return "json"
    if suffix in MSGPACK_SUFFIXES:
        return "msgpack"
    known = ", ".join(JSON_SUFFIXES + MSGPACK_SUFFIXES)
    raise ProfileFormatError(f"unknown profile format for {os.fspath(path)!r} (use one of {known})")


def load_profile(path: str | os.PathLike[str]) -> RouterProfile:
    """Loads a JSON or MessagePack profile; does not validate it."""
    try:
        if profile_format(path) == "json":
            return RouterProfile.from_json_file(os.fspath(path))
        return RouterProfile.from_msgpack_file(os.fspath(path))
    except RuntimeError as error:
        raise readable(error) from None


def profile_from_bytes(data: bytes, name: str) -> RouterProfile:
    """A profile from the content of a file named `name` (its extension gives the format), as
    read from anywhere; does not validate it."""
    try:
        if profile_format(name) == "json":
            return RouterProfile.from_json_string(data.decode("utf-8"))
        return RouterProfile.from_msgpack_bytes(data)
    except RuntimeError as error:
        raise readable(error) from None


# The JSON reader's own words for a document of the wrong shape, and what they mean to a user.
JSON_PROBLEMS = (
    (re.compile(r"key '([^']*)' not found"), r"the key '\1' is missing"),
    (re.compile(r"cannot use at\(\) with (\w+)"), r"an object was expected, found a \1"),
    (re.compile(r"type must be (\w+), but is (\w+)"), r"a value must be a \1, found a \2"),
    (re.compile(r"parse error at (line \d+, column \d+): .*?- (.*)"), r"not valid JSON at \1: \2"),
)
JSON_PREFIX = re.compile(r"^\[json\.exception\.[a-z_]+\.\d+\]\s*")


def readable(error: RuntimeError) -> RuntimeError:
    """A loader's error in a user's words: the JSON reader's internal error codes left out."""
    message = str(error)
    if not JSON_PREFIX.match(message):
        return error
    message = JSON_PREFIX.sub("", message)
    for pattern, replacement in JSON_PROBLEMS:
        if pattern.search(message):
            message = pattern.sub(replacement, message, count=1)
            break
    return RuntimeError(message if message.startswith("not valid") else f"not a profile: {message}")


def load_router(path: str | os.PathLike[str]) -> Router:
    """Builds a router from a JSON or MessagePack profile file."""
    if profile_format(path) == "json":
        return Router.from_json_file(os.fspath(path))
    return Router.from_msgpack_file(os.fspath(path))


def save_profile(profile: RouterProfile, path: str | os.PathLike[str]) -> None:
    """Saves in the format the extension names, replacing an existing file atomically."""
    if profile_format(path) == "json":
        profile.to_json_file(os.fspath(path))
    else:
        profile.to_msgpack_file(os.fspath(path))


def router_for(profile: RouterProfile) -> Router:
    """A router over a profile held in memory, without touching the disk.

    Routers load from a file or from JSON text only. JSON text prints and parses every centre:
    30 to 100 times the cost of the MessagePack form, where the centres are one binary block
    (48 x 384 float32: 28 against 0.4 ms; 1024 x 768 float64: 2.3 s against 0.18 s). So the
    MessagePack form is handed over as an anonymous in-memory file where the system has them
    (Linux), and as JSON text elsewhere.
    """
    if not hasattr(os, "memfd_create"):
        return Router.from_json_string(profile.to_json_string())
    descriptor = os.memfd_create("zelvic-profile", os.MFD_CLOEXEC)
    try:
        with open(descriptor, "wb", closefd=False) as memory:
            memory.write(profile.to_msgpack_bytes())
        return Router.from_msgpack_file(f"/proc/self/fd/{descriptor}")
    finally:
        os.close(descriptor)


def profile_document(profile: RouterProfile) -> dict[str, Any]:
    """The whole profile as plain Python data in its JSON layout, centres and models included."""
    return ProfileDocument.of(profile).to_dict()


# ==== Digests: a profile's identity, and its clusters' alone


def profile_digest(document: ProfileDocument) -> str:
    """A digest of what the estimates depend on: the centres and every model's id, prices and
    error rates (not the routing settings, which only act when the estimates are used)."""
    digest = hashlib.sha256()
    digest.update(np.ascontiguousarray(document.centres, dtype="<f8").tobytes())
    for model in document.models:
        digest.update(model.model_id.encode() + b"\0")
        prices = (model.cost_per_1m_input_tokens, model.cost_per_1m_output_tokens)
        digest.update(np.array(prices, dtype="<f4").tobytes())
        digest.update(np.array(model.error_rates, dtype="<f4").tobytes())
    return digest.hexdigest()


def clusters_digest(document: ProfileDocument) -> str:
    """A digest of the clusters alone (centres and normalisation): decisions made with any
    profile of the same clusters name their clusters alike, whatever the error rates."""
    digest = hashlib.sha256()
    digest.update(np.ascontiguousarray(document.centres, dtype="<f8").tobytes())
    digest.update(document.clustering.normalization_strategy.encode())
    return digest.hexdigest()
