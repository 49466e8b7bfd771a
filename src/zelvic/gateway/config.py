"""The gateway's configuration file (TOML): upstreams, per-model settings and the gateway's own
limits, validated at start-up with errors that name the file and the key.

The tables' shapes, types, ranges and defaults are declared once, as the fields below (pydantic
checks them); what the fields cannot say (references between tables, the environment) is
checked after. Keys are never written in the file: it names the environment variables that
hold them, and they are read from the environment once, here. No key appears in any `repr`.
"""

from __future__ import annotations

import os
import tomllib
from collections.abc import Iterable, Mapping
from dataclasses import dataclass, field
from types import NoneType, UnionType
from typing import Annotated, Any, Literal, get_args, get_origin
from urllib.parse import urlsplit, urlunsplit

from pydantic import BaseModel, ConfigDict, Field, PrivateAttr, ValidationError, field_validator

from zelvic.encoder.precision import check_precision
from zelvic.store.errors import StoreError
from zelvic.store.url import StoreURL, parse_store_url
from zelvic.store.writer import Retention, WriterSettings

DEFAULT_UPSTREAM = "default"
# The client the spend of shadow grading is recorded under (a name no client may take).
SHADOW_CLIENT = "zelvic:shadow"
# An upstream's answer larger than this fails its try: far above any chat answer, well below
# what would crowd the process's memory.
DEFAULT_MAX_RESPONSE_BYTES = 32 * 1024 * 1024

PositiveNumber = Annotated[float, Field(gt=0)]
VariableName = Annotated[str, Field(min_length=1)]


class ConfigError(ValueError):
    """The configuration file cannot be used; the message names the file and the key."""


class Table(BaseModel):
    """A table of the file: unknown keys are errors (a misspelt key does not go unnoticed), no
    conversions between types (`"2"` is not 2, `true` is not 1), and the values stay fixed."""

    model_config = ConfigDict(extra="forbid", strict=True, frozen=True)


class Upstream(Table):
    """An OpenAI-compatible endpoint; `base_url` ends before `/chat/completions`."""

    base_url: str = Field(pattern=r"^https?://")
    api_key_env: VariableName | None = None
    timeout_seconds: PositiveNumber = 60.0
    # Not keys of the file: the table's name, and the key read from `api_key_env`.
    _name: str = PrivateAttr(default="")
    _api_key: str | None = PrivateAttr(default=None)

    @property
    def name(self) -> str:
        return self._name

    @property
    def api_key(self) -> str | None:
        return self._api_key

    @property
    def chat_url(self) -> str:
        """`base_url` with `/chat/completions` added to its path; a query it has stays."""
        url = urlsplit(self.base_url)
        return urlunsplit(url._replace(path=f"{url.path.rstrip('/')}/chat/completions"))


class ModelSettings(Table):
    upstream: Annotated[str, Field(min_length=1)] | None = None
    name: Annotated[str, Field(min_length=1)] | None = None


class GatewaySettings(Table):
    api_keys_env: tuple[VariableName, ...] = Field(default=(), strict=False)  # a TOML list
    admin_keys_env: tuple[VariableName, ...] = Field(default=(), strict=False)
    max_fallbacks: int = Field(default=2, ge=0)
    max_body_bytes: int = Field(default=1024 * 1024, ge=1)
    max_response_bytes: int = Field(default=DEFAULT_MAX_RESPONSE_BYTES, ge=1)
    embed_threads: int = Field(default=1, ge=1)
    drain_seconds: PositiveNumber = 30.0  # how long requests in flight may finish on stop
    header_timeout_seconds: PositiveNumber = 10.0  # a request's headers, from its first byte
    body_timeout_seconds: PositiveNumber = 60.0  # its body, from its headers
    max_connections: int = Field(default=1000, ge=1)  # past it, requests are answered 503
    embed_precision: str = "fp32"
    budget_refresh_seconds: PositiveNumber = 1.0  # how often budgets re-read the store
    budget_reserve_tokens: int = Field(default=4096, ge=1)  # reserved without max_tokens
    spend_target_window: int = Field(default=500, ge=1)  # a client's requests steered on
    spend_target_refresh_seconds: PositiveNumber = 1.0  # how often the steered bias is redone
    # Not keys of the file: the keys read from `api_keys_env` and `admin_keys_env`.
    _api_keys: tuple[bytes, ...] = PrivateAttr(default=())
    _admin_keys: tuple[bytes, ...] = PrivateAttr(default=())

    @property
    def api_keys(self) -> tuple[bytes, ...]:
        return self._api_keys

    @property
    def admin_keys(self) -> tuple[bytes, ...]:
        """The keys `/admin/reload` takes: the admin keys, else the client keys."""
        return self._admin_keys or self._api_keys

    @field_validator("embed_precision")
    @classmethod
    def known_precision(cls, value: str) -> str:
        return check_precision(value)


class ClientTable(Table):
    """`[client.NAME]`: a client key with a name, which decisions and spend are recorded under,
    and its own hard budget, spend target and allowed models."""

    key_env: VariableName
    budget_usd: PositiveNumber | None = None  # the most it may spend per period; absent: no cap
    budget_period: Literal["day", "month"] = "day"  # periods start at midnight UTC
    spend_target: PositiveNumber | None = None  # USD per million tokens, blended, to aim for
    models: tuple[Annotated[str, Field(min_length=1)], ...] | None = Field(
        default=None, strict=False, min_length=1
    )
    # With a budget, while the store cannot be read: refuse its requests, or serve them.
    on_store_outage: Literal["closed", "open"] = "closed"


@dataclass(frozen=True)
class Client:
    """A client as the gateway knows it: its name, its key (never in a `repr`) and settings.
    The clients of `api_keys_env` are named after their variables and have no limits."""

    name: str
    key: bytes = field(repr=False)
    settings: ClientTable


class StoreTable(Table):
    """`[store]`: where decisions are recorded (the URL is checked with the environment after)."""

    url: Annotated[str, Field(min_length=1)]
    migrate: bool = False
    queue_size: int = Field(default=WriterSettings.queue_size, ge=1)
    batch_size: int = Field(default=WriterSettings.batch_size, ge=1)
    retention_days: PositiveNumber | None = None
    graded_retention_days: PositiveNumber | None = None


class JudgeTable(Table):
    """`[judge]`: who grades answers (`zelvic grade`): a model of the upstreams, with the
    built-in rubric or the one in `rubric_file`, or a grader of the user's own at `url`."""

    model: Annotated[str, Field(min_length=1)] | None = None
    rubric_file: Annotated[str, Field(min_length=1)] | None = None
    url: str | None = Field(default=None, pattern=r"^https?://")
    # The judge model's prices when the models file does not list it (USD per million tokens).
    cost_per_1m_input_tokens: float | None = Field(default=None, ge=0.0)
    cost_per_1m_output_tokens: float | None = Field(default=None, ge=0.0)


class LearningTable(Table):
    """`[learning]`: shadow grading of a sampled share of routed prompts (docs/learning.md)."""

    shadow_rate: float = Field(default=0.0, ge=0.0, le=1.0)  # share of routed prompts
    models: tuple[Annotated[str, Field(min_length=1)], ...] | None = Field(
        default=None, strict=False, min_length=1
    )  # the decision's candidates among these; absent: every candidate
    daily_usd_cap: PositiveNumber | None = None  # required when shadow_rate > 0
    prompt_retention_days: PositiveNumber = 30.0
    max_in_flight: int = Field(default=4, ge=1)  # prompts graded at once
    max_queued: int = Field(default=64, ge=0)  # prompts waiting for a turn; past it, dropped
    timeout_seconds: PositiveNumber = 120.0  # a prompt's whole grading, answers and judge
    max_tokens: int = Field(default=1024, ge=1)  # of each shadow answer
    # The judge model's prices when it is not a model of the profile (USD per million tokens).
    judge_cost_per_1m_input_tokens: float | None = Field(default=None, ge=0.0)
    judge_cost_per_1m_output_tokens: float | None = Field(default=None, ge=0.0)
    seed: int | None = None  # of the sampling; absent: a fresh seed each start


class ConfigFile(Table):
    """The whole file."""

    upstream: dict[str, Upstream] = Field(default_factory=dict)
    model: dict[str, ModelSettings] = Field(default_factory=dict)
    gateway: GatewaySettings = Field(default_factory=GatewaySettings)
    client: dict[str, ClientTable] = Field(default_factory=dict)
    store: StoreTable | None = None
    judge: JudgeTable | None = None
    learning: LearningTable = Field(default_factory=LearningTable)


@dataclass(frozen=True)
class StoreSettings:
    """Where decisions are recorded, whether the gateway migrates the store on start, and how
    the writer queues, batches and prunes."""

    url: StoreURL
    migrate: bool = False
    writer: WriterSettings = field(default_factory=WriterSettings)


@dataclass(frozen=True)
class JudgeSettings:
    """Who grades: a model id (its rubric the built-in one when `rubric` is None) or a URL."""

    model: str | None = None
    rubric: str | None = None
    rubric_source: str | None = None  # the rubric file's path, as the file names it
    url: str | None = None
    cost_per_1m_input_tokens: float | None = None
    cost_per_1m_output_tokens: float | None = None


@dataclass(frozen=True)
class Target:
    """Where one profile model is sent: its upstream and the model name that upstream knows."""

    model_id: str
    upstream: Upstream
    upstream_model: str


@dataclass(frozen=True)
class GatewayConfig:
    upstreams: Mapping[str, Upstream]
    models: Mapping[str, ModelSettings]
    gateway: GatewaySettings
    source: str = "<config>"
    store: StoreSettings | None = None
    # Every client key: those of `api_keys_env` first, then the `[client.NAME]` tables.
    clients: tuple[Client, ...] = ()
    judge: JudgeSettings | None = None
    learning: LearningTable = field(default_factory=LearningTable)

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
        """Every model's target; the first model without an upstream is an error naming it,
        as is a client's allowed model, or a model shadow grading is to grade, that is not
        among them (a misspelt one would otherwise be left out without a word)."""
        targets = {model_id: self.target(model_id) for model_id in model_ids}
        lists = [(f"client.{dotted((c.name,))}.models", c.settings.models) for c in self.clients]
        if self.learning.shadow_rate > 0:
            lists.append(("learning.models", self.learning.models))
        for key, models in lists:
            unknown = [m for m in models or () if m not in targets]
            if unknown:
                raise ConfigError(
                    f"{self.source}: {key}: "
                    f"{', '.join(unknown)} not in the profile (known: {', '.join(targets)})"
                )
        return targets

    def client(self, index: int | None) -> Client | None:
        """The client of a key's index (as the key check leaves it in the request's state)."""
        return None if index is None else self.clients[index]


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
    try:
        file = ConfigFile.model_validate(data)
    except ValidationError as error:
        raise ConfigError(f"{source}: {first_problem(error)}") from None
    if not file.upstream:
        raise ConfigError(f"{source}: no upstream: add an [upstream.default] table")
    for model_id, settings in file.model.items():
        if settings.upstream is not None and settings.upstream not in file.upstream:
            known = ", ".join(file.upstream)
            raise ConfigError(
                f'{source}: model."{model_id}".upstream: no upstream named '
                f"'{settings.upstream}' (known: {known})"
            )

    def secret(variable: str, key: str) -> str:
        value = environ.get(variable, "")
        if not value:
            raise ConfigError(f"{source}: {key}: environment variable {variable} is not set")
        return value

    for name, upstream in file.upstream.items():
        upstream._name = name
        if upstream.api_key_env is not None:
            upstream._api_key = secret(upstream.api_key_env, f"upstream.{name}.api_key_env")
    gateway = file.gateway
    clients = [
        Client(
            variable,
            secret(variable, "gateway.api_keys_env").encode(),
            ClientTable(key_env=variable),
        )
        for variable in gateway.api_keys_env
    ]
    for name, table in file.client.items():
        key = f"client.{dotted((name,))}"
        if name == SHADOW_CLIENT:
            raise ConfigError(f"{source}: {key}: the name is shadow grading's own")
        if any(client.name == name for client in clients):
            raise ConfigError(f"{source}: {key}: a client of gateway.api_keys_env has this name")
        clients.append(Client(name, secret(table.key_env, f"{key}.key_env").encode(), table))
    check_distinct_keys(clients, source)
    gateway._api_keys = tuple(client.key for client in clients)
    gateway._admin_keys = tuple(
        secret(variable, "gateway.admin_keys_env").encode() for variable in gateway.admin_keys_env
    )
    learning = file.learning
    store = (
        None
        if file.store is None
        else store_settings(file.store, learning.prompt_retention_days, source, environ)
    )
    judge = None if file.judge is None else judge_settings(file.judge, source)
    check_shadow_grading(learning, file, source)
    config = GatewayConfig(
        file.upstream, file.model, gateway, source, store, tuple(clients), judge, learning
    )
    if judge is not None and judge.model is not None:  # without an upstream, it fails now
        try:
            config.target(judge.model)
        except ConfigError as error:
            detail = str(error).removeprefix(f"{source}: ")
            raise ConfigError(f"{source}: judge.model: {detail}") from None
    return config


def check_distinct_keys(clients: list[Client], source: str) -> None:
    """Two clients with one key could not be told apart: which one spent would be a guess."""
    seen: dict[bytes, str] = {}
    for client in clients:
        other = seen.setdefault(client.key, client.name)
        if other != client.name:
            raise ConfigError(
                f"{source}: client '{client.name}' has the same key as client '{other}'"
            )


def judge_settings(table: JudgeTable, source: str) -> JudgeSettings:
    """The `[judge]` table: exactly one of `model` and `url`; a rubric file only with a model,
    read now (relative to the configuration file), so that a missing one fails at start."""
    if (table.model is None) == (table.url is None):
        raise ConfigError(f"{source}: judge: give exactly one of judge.model and judge.url")
    prices = (table.cost_per_1m_input_tokens, table.cost_per_1m_output_tokens)
    if table.model is None and prices != (None, None):
        raise ConfigError(f"{source}: judge.cost_per_1m_*: only a judge.model has prices")
    if table.rubric_file is None:
        return JudgeSettings(table.model, None, None, table.url, *prices)
    if table.model is None:
        raise ConfigError(f"{source}: judge.rubric_file: only a judge.model takes a rubric")
    path = os.path.join(os.path.dirname(source), table.rubric_file)
    try:
        with open(path, encoding="utf-8") as stream:
            rubric = stream.read()
    except OSError as error:
        raise ConfigError(f"{source}: judge.rubric_file: cannot read {path}: {error}") from None
    if not rubric.strip():
        raise ConfigError(f"{source}: judge.rubric_file: {path} is empty")
    return JudgeSettings(table.model, rubric, table.rubric_file, None, *prices)


def check_shadow_grading(learning: LearningTable, file: ConfigFile, source: str) -> None:
    """Shadow grading spends money and stores prompt texts: it needs a judge, a store and a
    daily cap said out loud."""
    if learning.shadow_rate == 0:
        return
    if file.judge is None:
        raise ConfigError(
            f"{source}: learning.shadow_rate: shadow grading needs a [judge] table "
            "(judge.model or judge.url)"
        )
    if file.store is None:
        raise ConfigError(
            f"{source}: learning.shadow_rate: shadow grading needs a [store] table "
            "(store.url) to keep the graded prompts in"
        )
    if learning.daily_usd_cap is None:
        raise ConfigError(
            f"{source}: learning.daily_usd_cap: is required when learning.shadow_rate > 0"
        )


def store_settings(
    table: StoreTable, prompt_retention_days: float, source: str, environ: Mapping[str, str]
) -> StoreSettings:
    try:
        url = parse_store_url(table.url, environ)
    except StoreError as error:
        raise ConfigError(f"{source}: store.url: {error}") from None
    retention = Retention(
        table.retention_days,
        table.graded_retention_days,
        prompt_texts_days=prompt_retention_days,
    )
    writer = WriterSettings(table.queue_size, table.batch_size, retention=retention)
    return StoreSettings(url, table.migrate, writer)


# ==== Errors that name the key


def first_problem(error: ValidationError) -> str:
    """`dotted.key: what is wrong, got <value>` for the first problem pydantic found, in the
    file's own words (a table, a list)."""
    problem = error.errors(include_url=False)[0]
    location = tuple(problem["loc"])
    key = dotted(location)
    kind = problem["type"]
    if kind == "extra_forbidden":
        return f"{key}: unknown key (known: {', '.join(known_keys(location[:-1]))})"
    if kind == "missing":
        return f"{key}: is required"
    if kind in TOML_TYPES:
        return f"{key}: must be {TOML_TYPES[kind]}, got {problem['input']!r}"
    if kind == "value_error":  # our own validators' messages, which name the value
        return f"{key}: {problem['msg'].removeprefix('Value error, ')}"
    message = problem["msg"].replace("Input should be", "must be")
    return f"{key}: {message[0].lower()}{message[1:]}, got {problem['input']!r}"


# pydantic's names of the containers, as the file spells them.
TOML_TYPES = {
    "model_type": "a table",
    "dict_type": "a table",
    "list_type": "a list",
    "tuple_type": "a list",
    "bool_type": "true or false",
}


def dotted(location: tuple[int | str, ...]) -> str:
    """`model."a/b".upstream`, `gateway.api_keys_env[1]`: TOML's own spelling of the key."""
    key = ""
    for part in location:
        if isinstance(part, int):
            key += f"[{part}]"
        elif part.replace("_", "").replace("-", "").isalnum():
            key += f".{part}" if key else part
        else:
            key += f'."{part}"' if key else f'"{part}"'
    return key


def known_keys(location: tuple[int | str, ...]) -> list[str]:
    """The keys the table at `location` may hold, found by walking the fields' types: a part
    below a `dict` field is one of its entries' names, an optional table is the table."""
    node: Any = ConfigFile
    for part in location:
        node = get_args(node)[1] if get_origin(node) is dict else node.model_fields[part].annotation
        if isinstance(node, UnionType):
            node = next(t for t in get_args(node) if t is not NoneType)
    return list(node.model_fields)
