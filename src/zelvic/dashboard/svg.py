"""Charts drawn as inline SVG on the server: no script, no font or file from anywhere. Each
chart scales to its box (a `viewBox`, width 100%), names itself (`role="img"` and a title) and
takes its colours from the page's stylesheet where they carry no data."""

from __future__ import annotations

import math
import time
from collections.abc import Sequence
from dataclasses import dataclass
from html import escape

# Colours of data series, in order (colour-blind-safe where it counts: neighbours differ in
# lightness too); past the last, a grey.
PALETTE = (
    "#4e79a7", "#f28e2b", "#59a14f", "#e15759", "#76b7b2",
    "#edc948", "#b07aa1", "#ff9da7", "#9c755f", "#17becf",
)  # fmt: skip
OTHER = "#bab0ac"
FRONTIER = "#2f5d8c"  # the profile's curve (the stylesheet's accent)
REFERENCE = "#c4ccd5"  # each model alone


def colour(index: int) -> str:
    return PALETTE[index] if 0 <= index < len(PALETTE) else OTHER


def ink_on(fill: str) -> str:
    """White or dark text, whichever reads on a `#rrggbb` fill (by its relative luminance)."""
    red, green, blue = (int(fill[i : i + 2], 16) / 255 for i in (1, 3, 5))
    luminance = 0.2126 * red + 0.7152 * green + 0.0722 * blue
    return "#1f2933" if luminance > 0.55 else "#ffffff"


def number(value: float) -> str:
    """A coordinate, short."""
    return f"{value:.1f}".rstrip("0").rstrip(".")


def text(x: float, y: float, content: str, cls: str = "", anchor: str = "start") -> str:
    klass = f' class="{cls}"' if cls else ""
    return (
        f'<text x="{number(x)}" y="{number(y)}" text-anchor="{anchor}"{klass}>'
        f"{escape(content)}</text>"
    )


def rect(x: float, y: float, w: float, h: float, fill: str, title: str = "", cls: str = "") -> str:
    klass = f' class="{cls}"' if cls else ""
    tip = f"<title>{escape(title)}</title>" if title else ""
    return (
        f'<rect x="{number(x)}" y="{number(y)}" width="{number(max(w, 0.0))}" '
        f'height="{number(max(h, 0.0))}" fill="{fill}"{klass}>{tip}</rect>'
    )


def line(x1: float, y1: float, x2: float, y2: float, cls: str) -> str:
    return (
        f'<line x1="{number(x1)}" y1="{number(y1)}" x2="{number(x2)}" y2="{number(y2)}" '
        f'class="{cls}"/>'
    )


def chart(width: int, height: int, title: str, body: Sequence[str], cls: str = "") -> str:
    klass = f"chart {cls}".strip()
    return (
        f'<svg class="{klass}" viewBox="0 0 {width} {height}" role="img" '
        f'preserveAspectRatio="xMidYMid meet" xmlns="http://www.w3.org/2000/svg">'
        f"<title>{escape(title)}</title>{''.join(body)}</svg>"
    )


def ticks(low: float, high: float, count: int = 5) -> list[float]:
    """Round values (1, 2 or 5 times a power of ten apart) from `low` to `high`."""
    if not (math.isfinite(low) and math.isfinite(high)) or high <= low:
        return [low]
    raw = (high - low) / count
    power = 10 ** math.floor(math.log10(raw))
    step = next(m * power for m in (1, 2, 5, 10) if m * power >= raw)
    first = math.ceil(low / step - 1e-9) * step
    found = []
    value = first
    while value <= high + step * 1e-9:
        found.append(round(value, 12))
        value += step
    return found


def tick_label(value: float, step: float) -> str:
    decimals = max(0, -math.floor(math.log10(step))) if step > 0 else 0
    return f"{value:.{min(decimals, 6)}f}"


@dataclass(frozen=True)
class Segment:
    value: float
    fill: str
    title: str


@dataclass(frozen=True)
class StackedRow:
    label: str
    segments: tuple[Segment, ...]
    note: str  # written at the bar's right


def stacked_bars(rows: Sequence[StackedRow], title: str, width: int = 640) -> str:
    """One 100% bar per row: each segment's share of the row's total."""
    label_w, note_w, bar_h, gap = 110, 90, 22, 12
    bar_w = width - label_w - note_w
    body = []
    for i, row in enumerate(rows):
        y = 6 + i * (bar_h + gap)
        body.append(text(0, y + bar_h * 0.7, row.label, "label"))
        total = sum(s.value for s in row.segments)
        if total <= 0:
            body.append(rect(label_w, y, bar_w, bar_h, "none", cls="empty"))
            body.append(text(label_w + bar_w / 2, y + bar_h * 0.7, "no traffic", "muted", "middle"))
        x = float(label_w)
        for segment in row.segments if total > 0 else ():
            w = bar_w * segment.value / total
            body.append(rect(x, y, w, bar_h, segment.fill, segment.title, "segment"))
            if w > 34:
                share = f"{segment.value / total:.0%}"
                body.append(
                    f'<text x="{number(x + w / 2)}" y="{number(y + bar_h * 0.7)}" '
                    f'text-anchor="middle" class="in-bar" style="fill:{ink_on(segment.fill)}">'
                    f"{share}</text>"
                )
            x += w
        body.append(text(width - note_w + 8, y + bar_h * 0.7, row.note, "muted"))
    height = 6 + len(rows) * (bar_h + gap)
    return chart(width, height, title, body)


def cluster_bars(
    values: Sequence[float],
    labels: Sequence[str],
    marked: set[int],
    title: str,
    unit: str,
    width: int = 640,
) -> str:
    """One vertical bar per cluster, up (positive) or down (negative) from a zero line; bars in
    `marked` are drawn strong and always labelled."""
    height, top, bottom, left = 190, 18, 30, 44
    plot_h = height - top - bottom
    scale = ticks(min([*values, 0.0]), max([*values, 0.0]) or 1.0, 4)
    low, high = min([scale[0], *values]), max([scale[-1], *values])

    def y_of(value: float) -> float:
        return top + (high - value) / ((high - low) or 1.0) * plot_h

    body = []
    step = scale[1] - scale[0] if len(scale) > 1 else 1.0
    for tick in scale:
        body.append(line(left, y_of(tick), width, y_of(tick), "grid"))
        body.append(text(left - 6, y_of(tick) + 4, tick_label(tick, step), "axis", "end"))
    slot = (width - left) / max(len(values), 1)
    bar_w = max(min(slot * 0.7, 28.0), 1.0)
    for i, value in enumerate(values):
        x = left + i * slot + (slot - bar_w) / 2
        y0, y1 = sorted((y_of(0.0), y_of(value)))
        cls = "bar-up" if value >= 0 else "bar-down"
        if i not in marked:
            cls += " faint"
        tip = f"cluster {labels[i]}: {value:+.1f} {unit}"
        body.append(rect(x, y0, bar_w, max(y1 - y0, 0.5), "currentColor", tip, cls))
        if i in marked or len(values) <= 24:
            body.append(text(x + bar_w / 2, height - bottom + 14, labels[i], "axis", "middle"))
    body.append(line(left, y_of(0.0), width, y_of(0.0), "zero"))
    body.append(text(0, 11, unit, "axis"))
    return chart(width, height, title, body)


@dataclass(frozen=True)
class Marker:
    x: float
    y: float
    label: str
    fill: str
    title: str


def frontier_chart(
    curve: Sequence[tuple[float, float]],
    references: Sequence[Marker],
    markers: Sequence[Marker],
    title: str,
    width: int = 640,
) -> str:
    """Expected quality (y) against mean price (x): the curve through its operating points,
    grey reference dots (each model alone) and labelled markers (clients)."""
    height, top, bottom, left, right = 300, 14, 40, 52, 16
    xs = [x for x, _ in curve] + [m.x for m in (*references, *markers)]
    ys = [y for _, y in curve] + [m.y for m in (*references, *markers)]
    xs = [x for x in xs if math.isfinite(x)] or [0.0, 1.0]
    ys = [y for y in ys if math.isfinite(y)] or [0.0, 1.0]
    x_ticks = ticks(0.0, max(xs) * 1.05 or 1.0)
    y_low, y_high = min(ys), max(ys)
    pad = max((y_high - y_low) * 0.08, 0.01)
    y_ticks = ticks(max(0.0, y_low - pad), min(1.0, y_high + pad))
    x_low, x_high = 0.0, max(x_ticks[-1], max(xs))
    y_low, y_high = min(y_ticks[0], y_low), max(y_ticks[-1], y_high)
    plot_w, plot_h = width - left - right, height - top - bottom

    def at(x: float, y: float) -> tuple[float, float]:
        return (
            left + (x - x_low) / ((x_high - x_low) or 1.0) * plot_w,
            top + (y_high - y) / ((y_high - y_low) or 1.0) * plot_h,
        )

    body = []
    x_step = x_ticks[1] - x_ticks[0] if len(x_ticks) > 1 else 1.0
    y_step = y_ticks[1] - y_ticks[0] if len(y_ticks) > 1 else 1.0
    for tick in x_ticks:
        px, _ = at(tick, y_low)
        body.append(line(px, top, px, top + plot_h, "grid"))
        body.append(text(px, top + plot_h + 16, tick_label(tick, x_step), "axis", "middle"))
    for tick in y_ticks:
        _, py = at(x_low, tick)
        body.append(line(left, py, left + plot_w, py, "grid"))
        body.append(text(left - 6, py + 4, tick_label(tick, y_step), "axis", "end"))
    x_label = "mean blended price, USD per million tokens"
    body.append(text(left + plot_w / 2, height - 4, x_label, "axis", "middle"))
    middle = number(top + plot_h / 2)
    body.append(
        f'<text class="axis" text-anchor="middle" transform="translate(12 {middle}) '
        f'rotate(-90)">expected quality</text>'
    )
    # Mixing two neighbouring operating points (as spend targets do) reaches every price
    # between them at the quality in between: the curve joins them with straight lines.
    steps = sorted((x, y) for x, y in curve if math.isfinite(x) and math.isfinite(y))
    if steps:
        joined = " ".join(f"{number(px)},{number(py)}" for px, py in (at(x, y) for x, y in steps))
        body.append(f'<polyline class="frontier" points="{joined}"/>')
        for x, y in steps:
            px, py = at(x, y)
            body.append(
                f'<circle class="frontier-point" cx="{number(px)}" cy="{number(py)}" r="2.5"/>'
            )
    for ref in references:
        if math.isfinite(ref.x) and math.isfinite(ref.y):
            px, py = at(ref.x, ref.y)
            body.append(
                f'<circle class="reference" cx="{number(px)}" cy="{number(py)}" r="4">'
                f"<title>{escape(ref.title)}</title></circle>"
            )
    placed: list[tuple[float, float, float, float]] = []  # label boxes drawn so far
    for marker in markers:
        if math.isfinite(marker.x) and math.isfinite(marker.y):
            px, py = at(marker.x, marker.y)
            lx, ly = label_place(px, py, marker.label, placed, width)
            body.append(
                f'<g class="marker"><circle cx="{number(px)}" cy="{number(py)}" r="6" '
                f'fill="{marker.fill}"><title>{escape(marker.title)}</title></circle>'
                f"{text(lx, ly, marker.label, 'marker-label')}</g>"
            )
    return chart(width, height, title, body)


CHAR_WIDTH, LABEL_HEIGHT = 7.0, 13.0  # of a 12-unit label, about


def label_place(
    x: float, y: float, label: str, placed: list[tuple[float, float, float, float]], width: int
) -> tuple[float, float]:
    """Where a marker's label goes: beside it, right or left, above or below, or further down,
    the first place whose box overlaps none drawn before; the box is added to `placed`."""
    w = CHAR_WIDTH * len(label)
    tries = [(x + 9, y - 7), (x + 9, y + 15), (x - 9 - w, y - 7), (x - 9 - w, y + 15)]
    tries += [(x + 9, y + 15 + LABEL_HEIGHT * k) for k in range(1, 6)]
    for lx, ly in tries:
        if lx < 0 or lx + w > width:
            continue
        box = (lx, ly - LABEL_HEIGHT + 3, lx + w, ly + 3)
        if not any(box[0] < b[2] and b[0] < box[2] and box[1] < b[3] and b[1] < box[3]
                   for b in placed):  # fmt: skip
            placed.append(box)
            return lx, ly
    lx, ly = tries[0]
    placed.append((lx, ly - LABEL_HEIGHT + 3, lx + w, ly + 3))
    return lx, ly


def day_bars(
    days: Sequence[str],
    values: Sequence[float],
    cap: float | None,
    title: str,
    value_label: str,
    cap_label: str = "",
    width: int = 640,
) -> str:
    """One vertical bar per day (labelled by month-day), with a dashed cap line if given."""
    height, top, bottom, left = 170, 14, 34, 52
    plot_h = height - top - bottom
    high = max([*values, cap or 0.0, 0.0]) * 1.15 or 1.0
    scale = ticks(0.0, high, 4)
    high = max(high, scale[-1])

    def y_of(value: float) -> float:
        return top + (high - value) / high * plot_h

    body = []
    step = scale[1] - scale[0] if len(scale) > 1 else 1.0
    for tick in scale:
        body.append(line(left, y_of(tick), width, y_of(tick), "grid"))
        body.append(text(left - 6, y_of(tick) + 4, tick_label(tick, step), "axis", "end"))
    slot = (width - left) / max(len(days), 1)
    for i, (day, value) in enumerate(zip(days, values, strict=True)):
        x = left + i * slot + slot * 0.2
        over = cap is not None and value > cap
        cls = "day-bar over" if over else "day-bar"
        tip = f"{day}: {value_label} {value:.4g}"
        body.append(
            rect(x, y_of(value), slot * 0.6, y_of(0.0) - y_of(value), "currentColor", tip, cls)
        )
        body.append(text(x + slot * 0.3, height - bottom + 15, day[5:], "axis", "middle"))
    if cap is not None:
        body.append(line(left, y_of(cap), width, y_of(cap), "cap"))
        body.append(text(width - 4, y_of(cap) - 4, f"daily cap {cap_label}", "cap-label", "end"))
    body.append(text(0, 11, value_label, "axis"))
    return chart(width, height, title, body)


def meter(fraction: float, title: str, width: int = 160, cls: str = "") -> str:
    """A small horizontal gauge of `fraction` (clipped to 0..1; over 1 is drawn as full and
    flagged)."""
    shown = min(max(fraction, 0.0), 1.0)
    state = "over" if fraction > 1 else ("near" if fraction > 0.8 else "ok")
    body = [
        rect(0, 2, width, 10, "currentColor", cls="meter-track"),
        rect(0, 2, width * shown, 10, "currentColor", title, f"meter-fill {state}"),
    ]
    return chart(width, 14, title, body, f"meter {cls}".strip())


def timeline(
    points: Sequence[tuple[float, float, str, bool]],
    title: str,
    y_label: str,
    width: int = 640,
) -> str:
    """Values over time, (seconds, value, label, highlighted), joined in order; the
    highlighted ones drawn larger."""
    height, top, bottom, left, right = 200, 14, 40, 52, 24
    plot_w, plot_h = width - left - right, height - top - bottom
    shown = [p for p in points if math.isfinite(p[1])]
    if not shown:
        return chart(
            width, 40, title, [text(width / 2, 24, "no figures recorded", "muted", "middle")]
        )
    t_low, t_high = min(p[0] for p in shown), max(p[0] for p in shown)
    if t_high <= t_low:
        t_low, t_high = t_low - 43_200, t_high + 43_200
    v_low, v_high = min(p[1] for p in shown), max(p[1] for p in shown)
    pad = max((v_high - v_low) * 0.15, 0.005)
    scale = ticks(v_low - pad, v_high + pad, 4)
    v_low, v_high = min(scale[0], v_low - pad), max(scale[-1], v_high + pad)

    def at(t: float, v: float) -> tuple[float, float]:
        return (
            left + (t - t_low) / (t_high - t_low) * plot_w,
            top + (v_high - v) / (v_high - v_low) * plot_h,
        )

    body = []
    step = scale[1] - scale[0] if len(scale) > 1 else 1.0
    for tick in scale:
        _, py = at(t_low, tick)
        body.append(line(left, py, left + plot_w, py, "grid"))
        body.append(text(left - 6, py + 4, tick_label(tick, step), "axis", "end"))
    coords = [at(t, v) for t, v, _, _ in shown]
    body.append(
        '<polyline class="series" points="'
        + " ".join(f"{number(x)},{number(y)}" for x, y in coords)
        + '"/>'
    )
    for (x, y), (_, value, label, strong) in zip(coords, shown, strict=True):
        cls = "series-point strong" if strong else "series-point"
        body.append(
            f'<circle class="{cls}" cx="{number(x)}" cy="{number(y)}" r="{6 if strong else 3.5}">'
            f"<title>{escape(label)}: {value:.4f}</title></circle>"
        )
    named = len(shown) <= 24  # each point's label under it, when they fit
    for (x, _), (_, _, label, _) in zip(coords, shown, strict=True):
        if named:
            body.append(text(x, top + plot_h + 15, label, "axis", "middle"))
    for t, anchor in ((t_low, "start"), (t_high, "end")):
        x, _ = at(t, v_low)
        day = time.strftime("%Y-%m-%d", time.gmtime(t))
        body.append(text(x, height - 4, day, "axis", anchor))
    body.append(text(0, 11, y_label, "axis"))
    return chart(width, height, title, body)
