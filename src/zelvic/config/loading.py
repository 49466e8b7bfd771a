"""Reading the configuration file: TOML checked against the tables' shapes, then what the shapes
cannot say (references between tables, the environment), then the settings objects built once.

Keys are never written in the file: it names the environment variables that hold them, and they
are read from the environment here, once, as are the proxies each upstream is called through."""

from __future__ import annotations

import os
import tomllib
from collections.abc import Mapping
from dataclasses import replace
from typing import Any

from pydantic import ValidationError

from zelvic.calling.endpoints import Endpoint, chat_url, resolve_proxy
from zelvic.config.settings import (
    SHADOW_CLIENT,
    BudgetSettings,
    Client,
    ConfigError,
    EmbedSettings,
    ForwardSettings,
    GatewayConfig,
    JudgeSettings,
    ModelSettings,
    RefitSettings,
    ServerSettings,
    ShadowSettings,
    SteeringSettings,
    StoreSettings,
    quoted,
)
from zelvic.config.tables import (
    ConfigFile,
    GatewayTable,
    JudgeTable,
    LearningTable,
    StoreTable,
    first_problem,
)
from zelvic.store.errors import StoreError
from zelvic.store.url import parse_store_url
from zelvic.store.writer import Retention, WriterSettings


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
    for model_id, table in file.model.items():
        if table.upstream is not None and table.upstream not in file.upstream:
            known = ", ".join(file.upstream)
            raise ConfigError(
                f'{source}: model."{model_id}".upstream: no upstream named '
                f"'{table.upstream}' (known: {known})"
            )

    def secret(variable: str, key: str) -> str:
        value = environ.get(variable, "")
        if not value:
            raise ConfigError(f"{source}: {key}: environment variable {variable} is not set")
        return value

    endpoints = {
        name: Endpoint(
            name,
            chat_url(table.base_url),
            None
            if table.api_key_env is None
            else secret(table.api_key_env, f"upstream.{quoted(name)}.api_key_env"),
            table.timeout_seconds,
            resolve_proxy(table.base_url, environ),
        )
        for name, table in file.upstream.items()
    }
    clients = read_clients(file, source, secret)
    admin_keys = tuple(
        secret(variable, "gateway.admin_keys_env").encode()
        for variable in file.gateway.admin_keys_env
    )
    learning = file.learning
    store = None if file.store is None else store_settings(file.store, learning, source, environ)
    check_learning(learning, file, source)
    models = {model: ModelSettings(**table.model_dump()) for model, table in file.model.items()}
    config = GatewayConfig(
        source=source,
        endpoints=endpoints,
        models=models,
        clients=tuple(clients),
        admin_keys=admin_keys,
        store=store,
        shadow=shadow_settings(learning),
        refits=RefitSettings(
            learning.refit_every_graded,
            learning.refit_min_interval_seconds,
            learning.refit_holdout,
            learning.refit_tolerance,
            learning.follow_seconds,
        ),
        prompt_retention_days=learning.prompt_retention_days,
        dashboard=file.gateway.dashboard,
        **gateway_settings(file.gateway),
    )
    if file.judge is None:
        return config
    return replace(config, judge=judge_settings(file.judge, config))


def gateway_settings(table: GatewayTable) -> dict[str, Any]:
    """The `[gateway]` table's keys, grouped by the part each configures."""
    return {
        "server": ServerSettings(
            table.max_body_bytes,
            table.max_connections,
            table.header_timeout_seconds,
            table.body_timeout_seconds,
            table.keep_alive_seconds,
            table.drain_seconds,
            table.workers,
        ),
        "forward": ForwardSettings(
            table.max_fallbacks,
            table.max_response_bytes,
            table.max_choices,
            table.sticky_seconds,
            table.sticky_max_conversations,
        ),
        "embed": EmbedSettings(table.embed_threads, table.embed_precision),
        "budgets": BudgetSettings(table.budget_refresh_seconds, table.budget_reserve_tokens),
        "steering": SteeringSettings(table.spend_target_window, table.spend_target_refresh_seconds),
    }


def read_clients(file: ConfigFile, source: str, secret: Any) -> list[Client]:
    """The clients of `api_keys_env` (named after their variables), then `[client.NAME]`."""
    clients = [
        Client(variable, secret(variable, "gateway.api_keys_env").encode())
        for variable in file.gateway.api_keys_env
    ]
    for name, table in file.client.items():
        key = f"client.{quoted(name)}"
        if name == SHADOW_CLIENT:
            raise ConfigError(f"{source}: {key}: the name is shadow grading's own")
        if any(client.name == name for client in clients):
            raise ConfigError(f"{source}: {key}: a client of gateway.api_keys_env has this name")
        clients.append(
            Client(
                name,
                secret(table.key_env, f"{key}.key_env").encode(),
                table.budget_usd,
                table.budget_period,
                table.spend_target,
                table.models,
                table.on_store_outage,
            )
        )
    check_distinct_keys(clients, source)
    return clients


def check_distinct_keys(clients: list[Client], source: str) -> None:
    """Two clients with one key could not be told apart: which one spent would be a guess."""
    seen: dict[bytes, str] = {}
    for client in clients:
        other = seen.setdefault(client.key, client.name)
        if other != client.name:
            raise ConfigError(
                f"{source}: client '{client.name}' has the same key as client '{other}'"
            )


def judge_settings(table: JudgeTable, config: GatewayConfig) -> JudgeSettings:
    """The `[judge]` table: exactly one of `model` and `url`; a judge model resolved to its
    upstream now, and a rubric file only with a model, read now (relative to the configuration
    file), so that a missing one fails at start."""
    source = config.source
    if (table.model is None) == (table.url is None):
        raise ConfigError(f"{source}: judge: give exactly one of judge.model and judge.url")
    prices = (table.cost_per_1m_input_tokens, table.cost_per_1m_output_tokens)
    if table.model is None and prices != (None, None):
        raise ConfigError(f"{source}: judge.cost_per_1m_*: only a judge.model has prices")
    if table.model is None:
        if table.rubric_file is not None:
            raise ConfigError(f"{source}: judge.rubric_file: only a judge.model takes a rubric")
        return JudgeSettings(url=table.url)
    try:
        target = config.target(table.model)
    except ConfigError as error:
        detail = str(error).removeprefix(f"{source}: ")
        raise ConfigError(f"{source}: judge.model: {detail}") from None
    if table.rubric_file is None:
        return JudgeSettings(target, None, None, None, *prices)
    path = os.path.join(os.path.dirname(source), table.rubric_file)
    try:
        with open(path, encoding="utf-8") as stream:
            rubric = stream.read()
    except OSError as error:
        reason = error.strerror or type(error).__name__
        raise ConfigError(
            f"{source}: judge.rubric_file: cannot read {table.rubric_file}: {reason}"
        ) from None
    if not rubric.strip():
        raise ConfigError(f"{source}: judge.rubric_file: {table.rubric_file} is empty")
    return JudgeSettings(target, rubric, table.rubric_file, None, *prices)


def check_learning(learning: LearningTable, file: ConfigFile, source: str) -> None:
    """Shadow grading spends money and stores prompt texts: it needs a judge, a store and a
    daily cap said out loud. Refits by the gateway read and write the store."""
    if learning.refit_every_graded is not None and file.store is None:
        raise ConfigError(
            f"{source}: learning.refit_every_graded: refits need a [store] table (store.url) "
            "to read the graded prompts from and keep the profile versions in"
        )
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


def shadow_settings(table: LearningTable) -> ShadowSettings:
    return ShadowSettings(
        table.shadow_rate,
        table.models,
        table.daily_usd_cap or 0.0,
        table.max_in_flight,
        table.max_queued,
        table.timeout_seconds,
        table.max_tokens,
        table.judge_cost_per_1m_input_tokens,
        table.judge_cost_per_1m_output_tokens,
        table.seed,
    )


def store_settings(
    table: StoreTable, learning: LearningTable, source: str, environ: Mapping[str, str]
) -> StoreSettings:
    try:
        url = parse_store_url(table.url, environ)
    except StoreError as error:
        raise ConfigError(f"{source}: store.url: {error}") from None
    retention = Retention(
        table.retention_days,
        table.graded_retention_days,
        prompt_texts_days=learning.prompt_retention_days,
    )
    writer = WriterSettings(table.queue_size, table.batch_size, retention=retention)
    return StoreSettings(url, table.migrate, writer)
