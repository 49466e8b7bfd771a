"""zelvic: route prompt embeddings to the LLM that best trades expected error against price."""

from pathlib import Path

from zelvic_core_ext import __version__

__all__ = ["__version__", "get_include"]


def get_include() -> str:
    """Directory of the native interface's public headers, for C++ callers in the same process."""
    return str(Path(__file__).parent / "include")
