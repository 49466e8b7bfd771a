"""The gateway's configuration file (TOML): upstreams, per-model settings and the gateway's own
limits, validated at start-up with errors that name the key.

Keys are never written in the file: it names the environment variables that hold them, and
they are read from the environment once, here. No key appears in any `repr`.
"""

from __future__ import annotations

import os
import tomllib
from collections.abc import Iterable, Mapping
from dataclasses import dataclass, field
from typing import Any
from urllib.parse import urlsplit, urlunsplit

from zelvic.encoder.precision import PRECISIONS
from zelvic.store.errors import StoreError
from zelvic.store.url import StoreURL, parse_store_url
from zelvic.store.writer import Retention, WriterSettings

DEFAULT_UPSTREAM = "default"
DEFAULT_TIMEOUT_SECONDS = 60.0
# An upstream's answer larger than this fails its try: far above any chat answer, well below
# what would crowd the process's memory.
DEFAULT_MAX_RESPONSE_BYTES = 32 * 1024 * 1024


class ConfigError(ValueError):
    """The configuration file cannot be used; the message names the file and the key."""


@dataclass(frozen=True)
class Upstream:
    """An OpenAI-compatible endpoint; `base_url` ends before `/chat/completions`."""

    name: str
    base_url: str
    api_key_env: str | None = None
    timeout_seconds: float = DEFAULT_TIMEOUT_SECONDS
    api_key: str | None = field(default=None, repr=False)

    @property
    def chat_url(self) -> str:
        """`base_url` with `/chat/completions` added to its path; a query it has stays."""
        url = urlsplit(self.base_url)
        return urlunsplit(url._replace(path=f"{url.path.rstrip('/')}/chat/completions"))


@dataclass(frozen=True)
class ModelSettings:
    upstream: str | None = None
    name: str | None = None


@dataclass(frozen=True)
class Target:
    """Where one profile model is sent: its upstream and the model name that upstream knows."""

    model_id: str
    upstream: Upstream
    upstream_model: str


@dataclass(frozen=True)
class GatewaySettings:
    api_keys_env: tuple[str, ...] = ()
    max_fallbacks: int = 2
    max_body_bytes: int = 1024 * 1024
    max_response_bytes: int = DEFAULT_MAX_RESPONSE_BYTES
    embed_threads: int = 1
    embed_precision: str = "fp32"
    api_keys: tuple[bytes, ...] = field(default=(), repr=False)


@dataclass(frozen=True)
class StoreSettings:
    """Where decisions are recorded, whether the gateway migrates the store on start, and how
    the writer queues, batches and prunes."""

    url: StoreURL
    migrate: bool = False
    writer: WriterSettings = field(default_factory=WriterSettings)


@dataclass(frozen=True)
class GatewayConfig:
    upstreams: Mapping[str, Upstream]
    models: Mapping[str, ModelSettings] = field(default_factory=dict)
    gateway: GatewaySettings = field(default_factory=GatewaySettings)
    source: str = "<config>"
    store: StoreSettings | None = None

    def target(self, model_id: str) -> Target:
        """The upstream of `model_id`: its own `[model."ID"]` upstream, else the upstream named
        after its provider (the part before the first "/"), else `[upstream.default]`."""
        settings = self.models.get(model_id, ModelSettings())
        name = settings.upstream
        if name is None:
            provider = model_id.partition("/")[0]
            name = provider if provider in self.upstreams else DEFAULT_UPSTREAM
        upstream = self.upstreams.get(name)
        if upstream is None:
            raise ConfigError(
                f"{self.source}: model '{model_id}' has no upstream: add [upstream.default], "
                f'[upstream.{model_id.partition("/")[0]}] or [model."{model_id}"] upstream = ...'
            )
        return Target(model_id, upstream, settings.name or model_id)

    def targets(self, model_ids: Iterable[str]) -> dict[str, Target]:
        """Every model's target; the first model without an upstream is an error naming it."""
        return {model_id: self.target(model_id) for model_id in model_ids}


# ==== Reading the file


def load_config(
    path: str | os.PathLike[str], environ: Mapping[str, str] | None = None
) -> GatewayConfig:
    source = os.fspath(path)
    try:
        with open(source, "rb") as stream:
            data = tomllib.load(stream)
    except tomllib.TOMLDecodeError as error:
        raise ConfigError(f"{source}: not valid TOML: {error}") from None
    return parse_config(data, source, os.environ if environ is None else environ)


def parse_config(data: Mapping[str, Any], source: str, environ: Mapping[str, str]) -> GatewayConfig:
    reader = _Reader(source, environ)
    reader.only_keys(data, ("upstream", "model", "gateway", "store"), "")
    upstreams = {
        name: reader.upstream(name, table)
        for name, table in reader.table(data, "upstream", "upstream").items()
    }
    if not upstreams:
        raise ConfigError(f"{source}: no upstream: add an [upstream.default] table")
    models = {
        model_id: reader.model(model_id, table, upstreams)
        for model_id, table in reader.table(data, "model", "model").items()
    }
    gateway = reader.gateway(reader.table(data, "gateway", "gateway"))
    store = reader.store(data["store"]) if "store" in data else None
    return GatewayConfig(upstreams, models, gateway, source, store)


class _Reader:
    """Typed access to the parsed TOML, every error naming the file and the dotted key."""

    def __init__(self, source: str, environ: Mapping[str, str]) -> None:
        self.source = source
        self.environ = environ

    def fail(self, key: str, problem: str) -> ConfigError:
        return ConfigError(f"{self.source}: {key}: {problem}")

    def only_keys(self, table: Mapping[str, Any], known: tuple[str, ...], prefix: str) -> None:
        for key in table:
            if key not in known:
                where = f"{prefix}.{key}" if prefix else key
                raise self.fail(where, f"unknown key (known: {', '.join(known)})")

    def table(self, data: Mapping[str, Any], key: str, where: str) -> dict[str, Any]:
        value = data.get(key, {})
        if not isinstance(value, dict):
            raise self.fail(where, "must be a table")
        return value

    def string(self, table: Mapping[str, Any], key: str, where: str) -> str | None:
        value = table.get(key)
        if value is None:
            return None
        if not isinstance(value, str) or not value:
            raise self.fail(f"{where}.{key}", "must be a non-empty string")
        return value

    def number(self, table: Mapping[str, Any], key: str, where: str, default: float) -> float:
        value = table.get(key, default)
        if isinstance(value, bool) or not isinstance(value, int | float) or not value > 0:
            raise self.fail(f"{where}.{key}", f"must be a positive number, got {value!r}")
        return float(value)

    def integer(
        self, table: Mapping[str, Any], key: str, where: str, default: int, minimum: int
    ) -> int:
        value = table.get(key, default)
        if isinstance(value, bool) or not isinstance(value, int) or value < minimum:
            raise self.fail(f"{where}.{key}", f"must be an integer >= {minimum}, got {value!r}")
        return value

    def flag(self, table: Mapping[str, Any], key: str, where: str, default: bool) -> bool:
        value = table.get(key, default)
        if not isinstance(value, bool):
            raise self.fail(f"{where}.{key}", f"must be true or false, got {value!r}")
        return value

    def optional_days(self, table: Mapping[str, Any], key: str, where: str) -> float | None:
        return None if key not in table else self.number(table, key, where, 0.0)

    def choice(
        self, table: Mapping[str, Any], key: str, where: str, choices: tuple[str, ...]
    ) -> str:
        value = table.get(key, choices[0])
        if not isinstance(value, str) or value not in choices:
            raise self.fail(f"{where}.{key}", f"must be one of {', '.join(choices)}, got {value!r}")
        return value

    def secret(self, variable: str, where: str) -> str:
        value = self.environ.get(variable, "")
        if not value:
            raise self.fail(where, f"environment variable {variable} is not set")
        return value

    def upstream(self, name: str, table: Any) -> Upstream:
        where = f"upstream.{name}"
        if not isinstance(table, dict):
            raise self.fail(where, "must be a table")
        self.only_keys(table, ("base_url", "api_key_env", "timeout_seconds"), where)
        base_url = self.string(table, "base_url", where)
        if base_url is None:
            raise self.fail(f"{where}.base_url", "is required")
        if not base_url.startswith(("http://", "https://")):
            raise self.fail(
                f"{where}.base_url", f"must start with http:// or https://, got {base_url!r}"
            )
        key_env = self.string(table, "api_key_env", where)
        return Upstream(
            name=name,
            base_url=base_url,
            api_key_env=key_env,
            timeout_seconds=self.number(table, "timeout_seconds", where, DEFAULT_TIMEOUT_SECONDS),
            api_key=None if key_env is None else self.secret(key_env, f"{where}.api_key_env"),
        )

    def model(self, model_id: str, table: Any, upstreams: Mapping[str, Upstream]) -> ModelSettings:
        where = f'model."{model_id}"'
        if not isinstance(table, dict):
            raise self.fail(where, "must be a table")
        self.only_keys(table, ("upstream", "name"), where)
        upstream = self.string(table, "upstream", where)
        if upstream is not None and upstream not in upstreams:
            known = ", ".join(upstreams)
            raise self.fail(f"{where}.upstream", f"no upstream named '{upstream}' (known: {known})")
        return ModelSettings(upstream, self.string(table, "name", where))

    def gateway(self, table: Mapping[str, Any]) -> GatewaySettings:
        where = "gateway"
        known = (
            "api_keys_env",
            "max_fallbacks",
            "max_body_bytes",
            "max_response_bytes",
            "embed_threads",
            "embed_precision",
        )
        self.only_keys(table, known, where)
        variables = table.get("api_keys_env", [])
        if not isinstance(variables, list) or not all(isinstance(v, str) and v for v in variables):
            raise self.fail(f"{where}.api_keys_env", "must be a list of environment variable names")
        keys = tuple(self.secret(v, f"{where}.api_keys_env").encode() for v in variables)
        return GatewaySettings(
            api_keys_env=tuple(variables),
            max_fallbacks=self.integer(table, "max_fallbacks", where, 2, 0),
            max_body_bytes=self.integer(table, "max_body_bytes", where, 1024 * 1024, 1),
            max_response_bytes=self.integer(
                table, "max_response_bytes", where, DEFAULT_MAX_RESPONSE_BYTES, 1
            ),
            embed_threads=self.integer(table, "embed_threads", where, 1, 1),
            embed_precision=self.choice(table, "embed_precision", where, PRECISIONS),
            api_keys=keys,
        )

    def store(self, table: Any) -> StoreSettings:
        where = "store"
        if not isinstance(table, dict):
            raise self.fail(where, "must be a table")
        known = (
            "url",
            "migrate",
            "queue_size",
            "batch_size",
            "retention_days",
            "graded_retention_days",
        )
        self.only_keys(table, known, where)
        text = self.string(table, "url", where)
        if text is None:
            raise self.fail(f"{where}.url", "is required")
        try:
            url = parse_store_url(text, self.environ)
        except StoreError as error:
            raise self.fail(f"{where}.url", str(error)) from None
        retention = Retention(
            decisions_days=self.optional_days(table, "retention_days", where),
            graded_days=self.optional_days(table, "graded_retention_days", where),
        )
        writer = WriterSettings(
            queue_size=self.integer(table, "queue_size", where, WriterSettings.queue_size, 1),
            batch_size=self.integer(table, "batch_size", where, WriterSettings.batch_size, 1),
            retention=retention,
        )
        return StoreSettings(url, self.flag(table, "migrate", where, False), writer)
