"""The configuration file's tables as declared shapes: keys, types, ranges and defaults, checked
by pydantic. A table is only read: what the running code uses is built from it once
(`zelvic.config.settings`, by `zelvic.config.loading`), never changed after validation.

Errors name the key in the file's own spelling (`first_problem`)."""

from __future__ import annotations

from types import NoneType, UnionType
from typing import Annotated, Any, Literal, get_args, get_origin

from pydantic import BaseModel, ConfigDict, Field, ValidationError, field_validator

from zelvic.encoder.precision import check_precision

PositiveNumber = Annotated[float, Field(gt=0)]
NonNegativeNumber = Annotated[float, Field(ge=0)]
VariableName = Annotated[str, Field(min_length=1)]
Name = Annotated[str, Field(min_length=1)]
Names = tuple[Name, ...]

# Defaults that the settings objects share with the tables.
DEFAULT_MAX_RESPONSE_BYTES = 32 * 1024 * 1024


class Table(BaseModel):
    """A table of the file: unknown keys are errors (a misspelt key does not go unnoticed), no
    conversions between types (`"2"` is not 2, `true` is not 1), and the values stay fixed."""

    model_config = ConfigDict(extra="forbid", strict=True, frozen=True)


class UpstreamTable(Table):
    """`[upstream.NAME]`: an OpenAI-compatible endpoint; `base_url` ends before
    `/chat/completions`."""

    base_url: str = Field(pattern=r"^https?://")
    api_key_env: VariableName | None = None
    timeout_seconds: PositiveNumber = 60.0


class ModelTable(Table):
    """`[model."ID"]`: where a profile model is sent and under which name, and what it can do
    (absent: unknown, which restricts nothing)."""

    upstream: Name | None = None
    name: Name | None = None
    context_window: int | None = Field(default=None, ge=1)
    max_output_tokens: int | None = Field(default=None, ge=1)
    tools: bool | None = None
    vision: bool | None = None
    json_schema: bool | None = None


class GatewayTable(Table):
    api_keys_env: tuple[VariableName, ...] = Field(default=(), strict=False)  # a TOML list
    admin_keys_env: tuple[VariableName, ...] = Field(default=(), strict=False)
    max_fallbacks: int = Field(default=2, ge=0)
    max_body_bytes: int = Field(default=1024 * 1024, ge=1)
    max_response_bytes: int = Field(default=DEFAULT_MAX_RESPONSE_BYTES, ge=1)
    embed_threads: int = Field(default=1, ge=1)
    drain_seconds: PositiveNumber = 30.0  # how long requests in flight may finish on stop
    header_timeout_seconds: PositiveNumber = 10.0  # a request's headers, from its first byte
    body_timeout_seconds: PositiveNumber = 60.0  # its body, from its headers
    keep_alive_seconds: PositiveNumber = 5.0  # an idle kept-alive connection, then closed
    max_connections: int = Field(default=1000, ge=1)  # past it, requests are answered 503
    workers: int = Field(default=1, ge=1)  # processes sharing the port
    embed_precision: str = "fp32"
    budget_refresh_seconds: PositiveNumber = 1.0  # how often budgets re-read the store
    budget_reserve_tokens: int = Field(default=4096, ge=1)  # reserved without max_tokens
    max_choices: int = Field(default=8, ge=1)  # the largest `n` or `best_of` admitted
    spend_target_window: int = Field(default=500, ge=1)  # a client's requests steered on
    spend_target_refresh_seconds: PositiveNumber = 1.0  # how often the steered bias is redone
    sticky_seconds: NonNegativeNumber = 0.0  # conversations keep their model (0: off)
    sticky_max_conversations: int = Field(default=100_000, ge=1)
    dashboard: bool = True  # GET /dashboard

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
    models: Names | None = Field(default=None, strict=False, min_length=1)
    # With a budget, while the store cannot be read: refuse its requests, or serve them.
    on_store_outage: Literal["closed", "open"] = "closed"


class StoreTable(Table):
    """`[store]`: where decisions are recorded (the URL is checked with the environment after)."""

    url: Name
    migrate: bool = False
    queue_size: int = Field(default=10_000, ge=1)
    batch_size: int = Field(default=500, ge=1)
    retention_days: PositiveNumber | None = None
    graded_retention_days: PositiveNumber | None = None


class JudgeTable(Table):
    """`[judge]`: who grades answers (`zelvic grade`, shadow grading): a model of the upstreams,
    with the built-in rubric or the one in `rubric_file`, or a grader of the user's own at
    `url`; a judge model's prices when it is not a model of the profile or the models file."""

    model: Name | None = None
    rubric_file: Name | None = None
    url: str | None = Field(default=None, pattern=r"^https?://")
    cost_per_1m_input_tokens: NonNegativeNumber | None = None
    cost_per_1m_output_tokens: NonNegativeNumber | None = None


class LearningTable(Table):
    """`[learning]`: shadow grading of a sampled share of routed prompts, and refits by the
    gateway (docs/learning.md)."""

    shadow_rate: float = Field(default=0.0, ge=0.0, le=1.0)  # share of routed prompts
    models: Names | None = Field(
        default=None, strict=False, min_length=1
    )  # the decision's candidates among these; absent: every candidate
    daily_usd_cap: PositiveNumber | None = None  # required when shadow_rate > 0
    prompt_retention_days: PositiveNumber = 30.0
    max_in_flight: int = Field(default=4, ge=1)  # prompts graded at once
    max_queued: int = Field(default=64, ge=0)  # prompts waiting for a turn; past it, dropped
    timeout_seconds: PositiveNumber = 120.0  # a prompt's whole grading, answers and judge
    max_tokens: int = Field(default=1024, ge=1)  # of each shadow answer
    # The judge model's prices when it is not a model of the profile (USD per million tokens).
    judge_cost_per_1m_input_tokens: NonNegativeNumber | None = None
    judge_cost_per_1m_output_tokens: NonNegativeNumber | None = None
    seed: int | None = None  # of the sampling; absent: a fresh seed each start
    refit_every_graded: int | None = Field(default=None, ge=1)  # absent: no refits by the gateway
    refit_min_interval_seconds: PositiveNumber = 3600.0
    refit_holdout: float = Field(default=0.2, gt=0.0, lt=1.0)
    refit_tolerance: NonNegativeNumber = 1.0
    follow_seconds: PositiveNumber = 2.0  # how often a gateway looks for a newer version


class ConfigFile(Table):
    """The whole file."""

    upstream: dict[str, UpstreamTable] = Field(default_factory=dict)
    model: dict[str, ModelTable] = Field(default_factory=dict)
    gateway: GatewayTable = Field(default_factory=GatewayTable)
    client: dict[str, ClientTable] = Field(default_factory=dict)
    store: StoreTable | None = None
    judge: JudgeTable | None = None
    learning: LearningTable = Field(default_factory=LearningTable)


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
        return f"{key}: must be {TOML_TYPES[kind]}, got {toml_value(problem['input'])}"
    if kind == "value_error":  # our own validators' messages, which name the value
        return f"{key}: {problem['msg'].removeprefix('Value error, ')}"
    message = problem["msg"].replace("Input should be", "must be")
    return f"{key}: {message[0].lower()}{message[1:]}, got {toml_value(problem['input'])}"


def toml_value(value: Any) -> str:
    """A value as the file would spell it (`true`, `"2"`, a table), never as Python does."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'
    if isinstance(value, dict):
        return "a table"
    if isinstance(value, list | tuple):
        return "a list"
    return repr(value)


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
