"""Benchmarks write their figures into the docs, between two HTML comments that mark the
section: one helper for all of them."""

from __future__ import annotations

from pathlib import Path


def replace_section(path: Path, begin: str, end: str, text: str) -> None:
    """Replaces what `path` holds between the markers `begin` and `end` with `text`, on lines
    of its own; a document without both markers is an error naming them."""
    doc = path.read_text()
    start, stop = doc.find(begin), doc.find(end)
    if start < 0 or stop < start:
        raise SystemExit(f"{path}: no section marked {begin} ... {end} to write the figures in")
    path.write_text(f"{doc[: start + len(begin)]}\n{text}\n{doc[stop:]}")
