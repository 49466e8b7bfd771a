"""zelvic: route prompt embeddings to the LLM that best trades expected error against price.

The router itself is the native extension ``zelvic_core_ext``; this package re-exports its
classes and adds the command line (``python -m zelvic`` or ``zelvic``).
"""

from pathlib import Path

import zelvic_core_ext
from zelvic_core_ext import Router, RouteResponse32, RouteResponse64, RouterProfile

from zelvic.profiles import load_profile, load_router, profile_document, save_profile

# The generated stub lists the classes only.
__version__: str = zelvic_core_ext.__version__  # type: ignore[attr-defined]

__all__ = [
    "RouteResponse32",
    "RouteResponse64",
    "Router",
    "RouterProfile",
    "__version__",
    "get_include",
    "load_profile",
    "load_router",
    "profile_document",
    "save_profile",
]


def get_include() -> str:
    """Directory of the native interface's public headers, for C++ callers in the same process."""
    return str(Path(__file__).parent / "include")
