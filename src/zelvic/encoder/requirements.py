"""The third-party modules the encoder needs, imported with a one-line hint when one is missing."""

from __future__ import annotations

import importlib
from types import ModuleType

EXTRA_HINT = "install the encoder extra: pip install '.[encoder]'"


def require(module: str) -> ModuleType:
    """`module`, or a RuntimeError naming it and the extra that installs it."""
    try:
        return importlib.import_module(module)
    except ImportError as error:
        missing = error.name or module
        raise RuntimeError(f"{missing} is missing ({EXTRA_HINT})") from None
