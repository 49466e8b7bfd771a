"""Numbers as the page writes them, and the markup every section shares. A figure carries its
name and keys as `data-` attributes and its unrounded value as `data-value`, so that a reader
(or a test in a browser) finds it by meaning rather than by position."""

from __future__ import annotations

import math
from collections.abc import Sequence
from datetime import UTC, datetime
from html import escape

NONE = "\u2013"  # an en dash: no figure


def usd(value: float | None) -> str:
    """Dollars: cents from 10 cents up, four decimals below (small shadow and test spend)."""
    if value is None:
        return NONE
    if value == 0:
        return "$0"
    if abs(value) >= 100:
        return f"${value:,.0f}"
    if abs(value) >= 0.1:
        return f"${value:,.2f}"
    return f"${value:.4f}"


def percent(share: float) -> str:
    return f"{share * 100:.1f}%"


def price(value: float | None) -> str:
    """A blended price per million tokens."""
    return NONE if value is None or not math.isfinite(value) else f"${value:.3g}/M"


def quality(value: float | None) -> str:
    """An expected quality; "unknown" where the estimate has none (models without evidence)."""
    if value is None:
        return NONE
    return "unknown" if not math.isfinite(value) else f"{value:.3f}"


def bias(value: float | None) -> str:
    return NONE if value is None else f"{value:.3g}"


def aiq(value: float | None) -> str:
    return NONE if value is None else f"{value:.4f}"


def count(value: int | None) -> str:
    return NONE if value is None else f"{value:,}"


def when(ms: int | None) -> str:
    if ms is None:
        return NONE
    return datetime.fromtimestamp(ms / 1000, UTC).strftime("%Y-%m-%d %H:%M")


def figure(name: str, shown: str, value: float | str | None = None, **keys: str) -> str:
    """A figure: its text, with its name, keys and unrounded value as attributes."""
    attributes = f' data-figure="{escape(name)}"'
    for key, content in keys.items():
        attributes += f' data-{key}="{escape(content)}"'
    if value is not None and not (isinstance(value, float) and not math.isfinite(value)):
        attributes += f' data-value="{escape(str(value))}"'
    return f"<span{attributes}>{escape(shown)}</span>"


def big(name: str, shown: str, what: str, value: float | str | None = None) -> str:
    """A headline figure with a line saying what it is."""
    return (
        f'<div class="figure"><div class="value">{figure(name, shown, value)}</div>'
        f'<div class="what">{escape(what)}</div></div>'
    )


def figures(*items: str) -> str:
    return f'<div class="figures">{"".join(items)}</div>'


def card(identifier: str, title: str, body: Sequence[str], wide: bool = False) -> str:
    cls = "card wide" if wide else "card"
    inner = "".join(body)
    return f'<section class="{cls}" id="{identifier}"><h2>{escape(title)}</h2>{inner}</section>'


def empty(sentence: str) -> str:
    return f'<p class="empty-note">{escape(sentence)}</p>'


def source(sentence: str) -> str:
    return f'<p class="source">{escape(sentence)}</p>'


def swatch(fill: str) -> str:
    return f'<i class="swatch" style="background:{fill}"></i>'


def legend(items: Sequence[tuple[str, str]]) -> str:
    """Colour swatches with their names: (colour, name)."""
    spans = "".join(f"<span>{swatch(fill)}{escape(name)}</span>" for fill, name in items)
    return f'<div class="legend">{spans}</div>'


def cell(content: str, numeric: bool = False) -> str:
    return f'<td class="num">{content}</td>' if numeric else f"<td>{content}</td>"


def table(head: Sequence[tuple[str, bool]], rows: Sequence[str]) -> str:
    """A table: its head (label, numeric) and rows already marked up, in a box that scrolls
    sideways on a screen too narrow for it."""
    cells = "".join(
        f'<th class="num">{escape(label)}</th>' if numeric else f"<th>{escape(label)}</th>"
        for label, numeric in head
    )
    return (
        f'<div class="table"><table><thead><tr>{cells}</tr></thead>'
        f"<tbody>{''.join(rows)}</tbody></table></div>"
    )
