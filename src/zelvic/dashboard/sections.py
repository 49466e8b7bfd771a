"""The page's sections, one function each: a part of `DashboardData` in, a card of HTML out. A
part that is missing is drawn as a sentence saying what would fill it."""

from __future__ import annotations

import math
from collections.abc import Sequence
from html import escape

from zelvic.dashboard import markup as m
from zelvic.dashboard import svg
from zelvic.dashboard.model import (
    ClientView,
    ClusterDrift,
    DashboardData,
    Frontier,
    ProfileVersion,
    ShadowView,
    TrafficWindow,
)

MOVES_NAMED = 5  # clusters named under the drift chart
# Total variation distances from which the drift is worth watching, and a refit worth doing.
DRIFT_WATCH, DRIFT_REFIT = 0.1, 0.2
TARGET_SLACK = 1.02  # a client's mean price up to 2% over its target still meets it


# ==== Where prompts go


def model_colours(data: DashboardData) -> dict[str, str]:
    """The profile's models in profile order, then any other model seen, each with its colour."""
    colours = {model: svg.colour(i) for i, model in enumerate(data.profile.models)}
    for window in data.traffic:
        for traffic in window.models:
            colours.setdefault(traffic.model, svg.OTHER)
    return colours


def traffic_section(data: DashboardData) -> str:
    title = "Where prompts go"
    if not data.traffic:
        sentence = (
            "No traffic figures: they are counted from a store's decisions, or by the gateway "
            "since it started."
        )
        return m.card("traffic", title, [m.empty(sentence)])
    colours = model_colours(data)
    order = list(colours)
    rows = []
    for window in data.traffic:
        segments = tuple(
            svg.Segment(
                t.total,
                colours[t.model],
                f"{t.model}: {t.total:,} ({m.percent(window.share(t.model))})",
            )
            for t in sorted(window.models, key=lambda t: order.index(t.model))
        )
        rows.append(svg.StackedRow(window.label, segments, f"{window.total:,}"))
    seen = [model for model in order if any(w.share(model) > 0 for w in data.traffic)]
    body = [
        top_model(data.traffic),
        svg.stacked_bars(rows, "Share of requests by model, per window"),
        m.legend([(colours[model], model) for model in seen]),
        m.table(
            [("model", False), *((w.label, True) for w in data.traffic)],
            [traffic_row(model, colours[model], data.traffic) for model in seen],
        ),
    ]
    unanswered = [
        m.figure("unanswered", f"{n:,}", n, window=w.label) + f" in the {escape(w.label)}"
        for w in data.traffic
        if (n := sum(t.unanswered for t in w.models))
    ]
    if unanswered:
        body.append(
            '<p class="source">Routed and not answered (route-only decisions, or no upstream '
            f"answered), counted by the model chosen: {', '.join(unanswered)}.</p>"
        )
    sources: dict[str, list[str]] = {}
    for window in data.traffic:
        sources.setdefault(window.source, []).append(window.label)
    counted = "; ".join(f"{' and '.join(labels)}: {what}" for what, labels in sources.items())
    body.append(m.source(f"Counted from {counted}."))
    return m.card("traffic", title, body)


def traffic_row(model: str, fill: str, windows: Sequence[TrafficWindow]) -> str:
    cells = [m.cell(m.swatch(fill) + escape(model))]
    for window in windows:
        requests = sum(t.total for t in window.models if t.model == model)
        share = window.share(model)
        keys = {"window": window.label, "model": model}
        cells.append(
            m.cell(
                m.figure("share", m.percent(share), share, **keys)
                + f' <span class="muted">{m.figure("requests", f"{requests:,}", requests, **keys)}'
                + "</span>",
                numeric=True,
            )
        )
    return f"<tr>{''.join(cells)}</tr>"


def top_model(windows: Sequence[TrafficWindow]) -> str:
    """The top model of the last 24 hours, or of the first other window with traffic."""
    for window in sorted(windows, key=lambda w: w.label != "last 24 hours"):
        if window.total:
            top = max(window.models, key=lambda t: (t.total, t.model))
            share = window.share(top.model)
            return m.figures(
                m.big("top-model", top.model, f"most requests, {window.label}"),
                m.big("top-share", m.percent(share), f"of {window.total:,} requests", share),
            )
    return m.empty("No requests in any window.")


# ==== Drift


def drift_section(drift: ClusterDrift | None, window: str) -> str:
    title = f"Traffic against training, by cluster ({window})"
    if drift is None:
        sentence = "No traffic by cluster: it is counted from a store's decisions."
        return m.card("drift", title, [m.empty(sentence)])
    total = sum(drift.live)
    if not total:
        sentence = f"No decisions with the served profile's clusters, {window}."
        return m.card("drift", title, [m.empty(sentence)])
    labels = [str(c) for c in range(len(drift.live))]
    live = drift.shares(drift.live)
    if not drift.comparable:
        body = [
            m.source(f"{drift.note or 'The training mix is unknown'}. The traffic's shares:"),
            svg.cluster_bars(
                [share * 100 for share in live],
                labels,
                set(range(len(live))),
                "Share of traffic per cluster, percent",
                "percent",
            ),
        ]
        return m.card("drift", title, body)
    distance = drift.distance or 0.0
    moves = drift.moves()[:MOVES_NAMED]
    trained = drift.shares(drift.trained or ())
    state = "over" if distance > DRIFT_REFIT else ("near" if distance > DRIFT_WATCH else "ok")
    body = [
        m.figures(
            m.big(
                "tvd", f"{distance:.3f}", "total variation distance (0: the training mix)", distance
            ),
            m.big("clusters-live", f"{total:,}", "decisions with these clusters", total),
        ),
        f'<p class="state-{state}">{escape(drift_sentence(distance))}</p>',
        svg.cluster_bars(
            [(now - then) * 100 for then, now in zip(trained, live, strict=True)],
            labels,
            {move.cluster for move in moves},
            "Change of each cluster's share, traffic minus training",
            "points",
        ),
        "<h3>Clusters that moved most</h3>",
        m.table(
            [("cluster", False), ("training", True), ("traffic", True), ("change", True)],
            [
                "<tr>"
                + m.cell(str(move.cluster))
                + m.cell(m.percent(move.trained), True)
                + m.cell(m.percent(move.live), True)
                + m.cell(
                    m.figure(
                        "cluster-change",
                        f"{move.change * 100:+.1f} pts",
                        move.change,
                        cluster=str(move.cluster),
                    ),
                    True,
                )
                + "</tr>"
                for move in moves
            ],
        ),
    ]
    return m.card("drift", title, body)


def drift_sentence(distance: float) -> str:
    if distance > DRIFT_REFIT:
        return "Traffic differs markedly from what the profile was trained on: consider a refit."
    if distance > DRIFT_WATCH:
        return "Traffic has moved away from the training mix: worth watching."
    return "Traffic looks like what the profile was trained on."


# ==== Clients


def clients_section(clients: Sequence[ClientView], limits_known: bool) -> str:
    title = "Clients: spend against budgets and targets"
    if not clients:
        return m.card("clients", title, [m.empty("No clients configured or seen.")], wide=True)
    head = [
        ("client", False),
        ("spent this period", True),
        ("budget", False),
        ("today", True),
        ("7 days", True),
        ("spend target", True),
        ("mean price", True),
        ("expected quality", True),
        ("cost bias", True),
        ("recent decisions", True),
    ]
    steered = any(c.bias_in_force is not None for c in clients)
    notes = (
        "Spend from the spend counters, by UTC day; a budget's period is the day or the month "
        "it is in. Mean price (blended, as routing weighs it) and expected quality of each "
        "client's latest decisions in the window made with the served profile's clusters: its "
        "operating point on the frontier. Cost bias: the one of its latest decision, and their "
        "mean"
        + ("; in force: the gateway's own, for a client with a spend target." if steered else ".")
    )
    if not limits_known:
        notes += " Budgets and spend targets are unknown without the gateway's configuration."
    body = [m.table(head, [client_row(c) for c in clients]), m.source(notes)]
    return m.card("clients", title, body, wide=True)


def client_row(client: ClientView) -> str:
    keys = {"client": client.label}
    point = client.point
    budget = m.NONE
    if client.budget_usd is not None and client.budget_used is None:
        budget = f"{m.usd(client.budget_usd)}/{escape(client.budget_period)}"
    elif client.budget_usd is not None and client.budget_used is not None:
        used = client.budget_used
        state = "over" if used > 1 else ("near" if used > 0.8 else "ok")
        budget = (
            svg.meter(used, f"{client.label}: {m.percent(used)} of its budget")
            + f'<span class="state-{state}">'
            + m.figure("budget-used", m.percent(used), used, **keys)
            + f"</span> of {m.usd(client.budget_usd)}/{escape(client.budget_period)}"
        )
    target = m.NONE
    if client.spend_target is not None:
        target = m.price(client.spend_target)
        if point is not None:
            above = point.price > client.spend_target * TARGET_SLACK
            target += f' <span class="state-{"over" if above else "ok"}">'
            target += "above</span>" if above else "met</span>"
    biases = []
    if client.bias_in_force is not None:
        shown = m.figure(
            "bias-in-force", m.bias(client.bias_in_force), client.bias_in_force, **keys
        )
        biases.append(f"in force {shown}")
    if client.last_bias is not None:
        shown = m.figure("last-bias", m.bias(client.last_bias), client.last_bias, **keys)
        biases.append(f"last {shown}")
    if client.mean_bias is not None:
        biases.append(f"mean {m.bias(client.mean_bias)}")
    price = None if point is None else point.price
    quality = None if point is None else point.quality
    decisions = 0 if point is None else point.decisions
    cells = [
        f'<td class="nowrap"><strong>{escape(client.label)}</strong></td>',
        m.cell(
            m.figure("period-spend", m.usd(client.period_spend), client.period_spend, **keys), True
        ),
        f'<td class="nowrap">{budget}</td>',
        m.cell(m.figure("day-spend", m.usd(client.day_spend), client.day_spend, **keys), True),
        m.cell(m.usd(client.week_spend), True),
        m.cell(target, True),
        m.cell(m.figure("mean-price", m.price(price), price, **keys), True),
        m.cell(m.figure("quality", m.quality(quality), quality, **keys), True),
        m.cell("; ".join(biases) or m.NONE, True),
        m.cell(m.figure("recent", m.count(decisions), decisions, **keys), True),
    ]
    return f'<tr data-client="{escape(client.label)}">{"".join(cells)}</tr>'


# ==== The frontier


def frontier_section(frontier: Frontier | None, clients: Sequence[ClientView]) -> str:
    title = "Cost and quality: the served profile's frontier"
    if frontier is None:
        return m.card("frontier", title, [m.empty("No frontier: the profile has no clusters.")])
    references = [
        svg.Marker(
            model.price,
            model.quality,
            model.model,
            "",
            f"{model.model} alone: {m.price(model.price)}, quality {m.quality(model.quality)}",
        )
        for model in frontier.models
    ]
    placed = [c for c in clients if c.point is not None]
    markers = []
    for i, client in enumerate(placed):
        point = client.point
        assert point is not None
        markers.append(
            svg.Marker(
                point.price,
                point.quality,
                client.label,
                svg.colour(i),
                f"{client.label}: {m.price(point.price)}, quality {m.quality(point.quality)}, "
                f"{point.decisions:,} decisions",
            )
        )
    body = [
        svg.frontier_chart(
            [(p.price, p.quality) for p in frontier.points],
            references,
            markers,
            "Expected quality against mean blended price",
        ),
        m.legend(
            [
                (svg.FRONTIER, f"the profile's {len(frontier.points)} operating points"),
                (svg.REFERENCE, f"each of its {len(frontier.models)} models alone"),
                *((svg.colour(i), c.label) for i, c in enumerate(placed)),
            ]
        ),
        m.source(f"Quality: {frontier.estimate}. Mix: {frontier.mix}."),
    ]
    unknown = [model.model for model in frontier.models if not math.isfinite(model.quality)]
    if unknown:
        body.append(
            m.source(
                f"No graded evidence yet for {', '.join(unknown)}: no quality figure where "
                f"they are chosen."
            )
        )
    return m.card("frontier", title, body)


# ==== Shadow grading


def shadow_section(shadow: ShadowView | None, window: str) -> str:
    title = "Shadow grading"
    if shadow is None:
        sentence = (
            "No shadow grading figures: graded prompts and their spend are read from a store."
        )
        return m.card("shadow", title, [m.empty(sentence)])
    cap = shadow.daily_cap
    spent = shadow.spent_today
    headline = [
        m.big(
            "shadow-graded",
            f"{shadow.graded_in_window:,}",
            f"prompts graded, {window}",
            shadow.graded_in_window,
        ),
        m.big(
            "shadow-spend-today",
            m.usd(spent),
            f"spent today of a {m.usd(cap)} cap" if cap else "spent today",
            spent,
        ),
    ]
    if shadow.rate is not None:
        headline.append(m.big("shadow-rate", m.percent(shadow.rate), "of routed prompts sampled"))
    body = [m.figures(*headline)]
    if cap:
        used = spent / cap
        body.append(
            f"<p>{svg.meter(used, f'{m.percent(used)} of today cap', width=300)}"
            f'<span class="muted">{m.percent(used)} of today\'s cap</span></p>'
        )
    body.append(
        svg.day_bars(
            [d.day for d in shadow.spend_by_day],
            [d.value for d in shadow.spend_by_day],
            cap,
            "Shadow grading's spend per UTC day",
            "USD",
            m.usd(cap),
        )
    )
    body.append(
        m.table(
            [("day", False), *((d.day[5:], True) for d in shadow.graded_by_day)],
            [
                "<tr>"
                + m.cell("graded")
                + "".join(m.cell(f"{int(d.value):,}", True) for d in shadow.graded_by_day)
                + "</tr>"
            ],
        )
    )
    if cap is None:
        body.append(
            m.source(
                "The daily cap is unknown without the gateway's configuration "
                "([learning] daily_usd_cap)."
            )
        )
    return m.card("shadow", title, body)


# ==== Profile versions


def versions_section(versions: Sequence[ProfileVersion] | None, has_store: bool) -> str:
    title = "Profile versions: held-out AIQ over time"
    if versions is None:
        sentence = (
            "Profile versions are not recorded in this store yet."
            if has_store
            else "Profile versions are read from a store."
        )
        return m.card("versions", title, [m.empty(sentence)], wide=True)
    if not versions:
        return m.card("versions", title, [m.empty("No profile versions recorded yet.")], wide=True)
    served = [v for v in versions if v.served]
    points = [
        (moment / 1000, v.new_aiq, v.id, v.served)
        for v in versions
        if v.new_aiq is not None and (moment := v.promoted_ms or v.created_ms)
    ]
    body = [
        m.figures(
            m.big("served-version", served[-1].id, "served now")
            if served
            else m.big("served-version", "not recorded", "served now: not among the versions"),
            m.big("versions", f"{len(versions):,}", "versions recorded", len(versions)),
        ),
        svg.timeline(points, "Held-out AIQ of each version", "AIQ", width=1100),
        m.table(
            [
                ("version", False),
                ("kind", False),
                ("created (UTC)", False),
                ("promoted (UTC)", False),
                ("AIQ before", True),
                ("AIQ after", True),
                ("change", True),
                ("held-out prompts", True),
            ],
            [version_row(v) for v in reversed(versions)],
        ),
    ]
    return m.card("versions", title, body, wide=True)


def version_row(version: ProfileVersion) -> str:
    change = m.NONE
    if version.old_aiq is not None and version.new_aiq is not None:
        change = f"{version.new_aiq - version.old_aiq:+.4f}"
    tag = ' <span class="tag">served</span>' if version.served else ""
    shown = m.figure("version", version.id, version.id, served=str(version.served).lower())
    cells = [
        m.cell(shown + tag),
        m.cell(escape(version.kind or m.NONE)),
        m.cell(m.when(version.created_ms)),
        m.cell(m.when(version.promoted_ms)),
        m.cell(m.aiq(version.old_aiq), True),
        m.cell(m.figure("aiq", m.aiq(version.new_aiq), version.new_aiq, version=version.id), True),
        m.cell(change, True),
        m.cell(m.count(version.held_out), True),
    ]
    cls = ' class="served"' if version.served else ""
    return f'<tr{cls} data-version="{escape(version.id)}">{"".join(cells)}</tr>'
