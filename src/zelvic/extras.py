"""Optional dependencies: each capability's third-party modules come with an extra of the
package, and a missing one is a one-line error naming the module and the extra to install."""

from __future__ import annotations

import importlib
from types import ModuleType


def require(module: str, extra: str) -> ModuleType:
    """`module`, imported; if it or anything it imports is missing, a RuntimeError naming the
    missing module and the extra that installs it. Callers that want typed names import them
    after this call, which then cannot fail for a missing dependency."""
    try:
        return importlib.import_module(module)
    except ImportError as error:
        missing = error.name or module
        raise RuntimeError(
            f"{missing} is missing (install the {extra} extra: pip install '.[{extra}]')"
        ) from None
