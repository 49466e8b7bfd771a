"""The configuration file (TOML) shared by `zelvic serve` and `zelvic grade`: upstreams,
per-model settings, the gateway's limits, named clients, the store, the judge and learning.

- `tables`: the file's shapes (keys, types, ranges, defaults), checked by pydantic
- `settings`: the frozen settings objects the running code is handed, one per part
- `loading`: the file read, checked against the environment, and turned into settings
"""

from zelvic.config.loading import load_config, parse_config
from zelvic.config.settings import (
    ANONYMOUS,
    SHADOW_CLIENT,
    Client,
    ConfigError,
    GatewayConfig,
    JudgeSettings,
)

__all__ = [
    "ANONYMOUS",
    "SHADOW_CLIENT",
    "Client",
    "ConfigError",
    "GatewayConfig",
    "JudgeSettings",
    "load_config",
    "parse_config",
]
