"""What the running code is configured with: one small frozen settings object per part, built
once from the file's tables (`zelvic.config.loading`) and handed whole to the part it
configures. Nothing here is changed after it is built, and no key appears in any `repr`."""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from dataclasses import dataclass, field
from typing import Literal

from zelvic.calling.endpoints import Endpoint, Target
from zelvic.store.url import StoreURL
from zelvic.store.writer import WriterSettings

DEFAULT_UPSTREAM = "default"
# The client the spend of shadow grading is recorded and budgeted under (a name no client may
# take), and the source of the prompts it grades in the store.
SHADOW_CLIENT = "zelvic:shadow"
SHADOW_SOURCE = "shadow"


class ConfigError(ValueError):
    """The configuration file cannot be used; the message names the file and the key."""


@dataclass(frozen=True)
class ServerSettings:
    """The HTTP server's limits and deadlines (`[gateway]`)."""

    max_body_bytes: int = 1024 * 1024
    max_connections: int = 1000
    header_timeout_seconds: float = 10.0
    body_timeout_seconds: float = 60.0
    keep_alive_seconds: float = 5.0
    drain_seconds: float = 30.0
    workers: int = 1


@dataclass(frozen=True)
class ForwardSettings:
    """How chat completions are forwarded (`[gateway]`)."""

    max_fallbacks: int = 2
    max_response_bytes: int = 32 * 1024 * 1024
    max_choices: int = 8  # the largest `n` or `best_of` a request may ask for
    sticky_seconds: float = 0.0  # conversations keep their model while idle less (0: off)
    sticky_max_conversations: int = 100_000


@dataclass(frozen=True)
class EmbedSettings:
    threads: int = 1
    precision: str = "fp32"


@dataclass(frozen=True)
class BudgetSettings:
    refresh_seconds: float = 1.0  # how often ledgers re-read the store
    reserve_tokens: int = 4096  # completion tokens reserved for a request without max_tokens


@dataclass(frozen=True)
class SteeringSettings:
    window: int = 500
    refresh_seconds: float = 1.0


@dataclass(frozen=True)
class Client:
    """A client as the gateway knows it: its name, its key (never in a `repr`) and its limits.
    The clients of `api_keys_env` are named after their variables and have no limits; a
    gateway without client keys serves every request as `ANONYMOUS`."""

    name: str
    key: bytes = field(default=b"", repr=False)
    budget_usd: float | None = None
    budget_period: Literal["day", "month"] = "day"
    spend_target: float | None = None
    models: tuple[str, ...] | None = None
    on_store_outage: Literal["closed", "open"] = "closed"

    @property
    def record_name(self) -> str | None:
        """The name decisions are recorded under: None for requests without a key."""
        return self.name or None


ANONYMOUS = Client("")


@dataclass(frozen=True)
class StoreSettings:
    """Where decisions are recorded, whether the gateway migrates the store on start, and how
    the writer queues, batches and prunes."""

    url: StoreURL
    migrate: bool = False
    writer: WriterSettings = field(default_factory=WriterSettings)


@dataclass(frozen=True)
class JudgeSettings:
    """Who grades: a model's target (its rubric the built-in one when `rubric` is None) or a
    URL; and the judge model's prices from the file, when it gives them."""

    target: Target | None = None
    rubric: str | None = None
    rubric_source: str | None = None  # the rubric file's path, as the file names it
    url: str | None = None
    cost_per_1m_input_tokens: float | None = None
    cost_per_1m_output_tokens: float | None = None

    @property
    def name(self) -> str:
        """The judge model's id, or the grader's URL."""
        if self.target is not None:
            return self.target.model_id
        assert self.url is not None
        return self.url


@dataclass(frozen=True)
class ShadowSettings:
    """Shadow grading (`[learning]`); `rate` 0 is off."""

    rate: float = 0.0
    models: tuple[str, ...] | None = None
    daily_usd_cap: float = 0.0
    max_in_flight: int = 4
    max_queued: int = 64
    timeout_seconds: float = 120.0
    max_tokens: int = 1024
    judge_cost_per_1m_input_tokens: float | None = None
    judge_cost_per_1m_output_tokens: float | None = None
    seed: int | None = None

    @property
    def on(self) -> bool:
        return self.rate > 0


@dataclass(frozen=True)
class RefitSettings:
    """Refits by the gateway (`[learning]`); `every_graded` None is off."""

    every_graded: int | None = None
    min_interval_seconds: float = 3600.0
    holdout: float = 0.2
    tolerance: float = 1.0
    follow_seconds: float = 2.0


@dataclass(frozen=True)
class ModelSettings:
    """`[model."ID"]`: the upstream and name it is sent under, and what it can do (None:
    unknown, which restricts nothing)."""

    upstream: str | None = None
    name: str | None = None
    context_window: int | None = None
    max_output_tokens: int | None = None
    tools: bool | None = None
    vision: bool | None = None
    json_schema: bool | None = None

    def declared(self) -> str:
        """What it is declared able to do, in one line (`context 128,000, output 4,096, tools,
        no vision`); "" when nothing is declared."""
        parts = []
        if self.context_window is not None:
            parts.append(f"context {self.context_window:,}")
        if self.max_output_tokens is not None:
            parts.append(f"output {self.max_output_tokens:,}")
        for name in ("tools", "vision", "json_schema"):
            able = getattr(self, name)
            if able is not None:
                parts.append(name if able else f"no {name}")
        return ", ".join(parts)


@dataclass(frozen=True)
class GatewayConfig:
    source: str
    endpoints: Mapping[str, Endpoint]
    models: Mapping[str, ModelSettings] = field(default_factory=dict)
    server: ServerSettings = field(default_factory=ServerSettings)
    forward: ForwardSettings = field(default_factory=ForwardSettings)
    embed: EmbedSettings = field(default_factory=EmbedSettings)
    budgets: BudgetSettings = field(default_factory=BudgetSettings)
    steering: SteeringSettings = field(default_factory=SteeringSettings)
    # Every client key: those of `api_keys_env` first, then the `[client.NAME]` tables.
    clients: tuple[Client, ...] = ()
    admin_keys: tuple[bytes, ...] = field(default=(), repr=False)
    store: StoreSettings | None = None
    judge: JudgeSettings | None = None
    shadow: ShadowSettings = field(default_factory=ShadowSettings)
    refits: RefitSettings = field(default_factory=RefitSettings)
    prompt_retention_days: float = 30.0
    dashboard: bool = True

    @property
    def client_keys(self) -> tuple[bytes, ...]:
        return tuple(client.key for client in self.clients)

    def target(self, model_id: str) -> Target:
        """The upstream of `model_id`: its own `[model."ID"]` upstream, else the upstream named
        after its provider (the part before the first "/"), else `[upstream.default]`."""
        settings = self.models.get(model_id, ModelSettings())
        name = settings.upstream
        if name is None:
            provider = model_id.partition("/")[0]
            name = provider if provider in self.endpoints else DEFAULT_UPSTREAM
        endpoint = self.endpoints.get(name)
        if endpoint is None:
            raise ConfigError(
                f"{self.source}: model '{model_id}' has no upstream: add [upstream.default], "
                f'[upstream.{model_id.partition("/")[0]}] or [model."{model_id}"] upstream = ...'
            )
        return Target(model_id, endpoint, settings.name or model_id)

    def targets(self, model_ids: Iterable[str]) -> dict[str, Target]:
        """Every model's target; the first model without an upstream is an error naming it."""
        return {model_id: self.target(model_id) for model_id in model_ids}

    def check_models(self, model_ids: Iterable[str]) -> None:
        """That every model the file names is among a profile's `model_ids` (a client's allowed
        model, a model shadow grading is to grade, a `[model."ID"]` table other than the
        judge's): a misspelt one would otherwise be left out without a word."""
        known = list(model_ids)
        lists = [(f"client.{quoted(c.name)}.models", c.models) for c in self.clients]
        if self.shadow.on:
            lists.append(("learning.models", self.shadow.models))
        judge = None if self.judge is None or self.judge.target is None else self.judge.name
        lists.append(("model", tuple(m for m in self.models if m != judge)))
        for key, models in lists:
            unknown = [m for m in models or () if m not in known]
            if unknown:
                what = "has a table for" if key == "model" else "names"
                raise ConfigError(
                    f"{self.source}: {key}: {what} {', '.join(unknown)}, not a model of the "
                    f"profile (its models: {', '.join(known)})"
                )


def quoted(name: str) -> str:
    """A table name as TOML spells it in a dotted key."""
    return name if name.replace("_", "").replace("-", "").isalnum() else f'"{name}"'
