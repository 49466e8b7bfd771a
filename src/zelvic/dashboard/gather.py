"""Gathers the dashboard's figures: from the store's bounded reads (`zelvic.store.insights`)
and the spend counters when there is a store, and from the profile and its estimates in any
case. Without a store the data holds the profile's frontier and the clients' limits, and says
what a store would add; the gateway fills in what it holds in memory."""

from __future__ import annotations

from collections import defaultdict
from collections.abc import Iterable
from datetime import UTC, date, datetime, timedelta

import numpy as np

from zelvic.config.settings import SHADOW_CLIENT, SHADOW_SOURCE
from zelvic.dashboard.model import (
    ClientView,
    ClusterDrift,
    DashboardData,
    DayFigure,
    Frontier,
    ModelTraffic,
    ProfileFacts,
    ProfileVersion,
    ShadowView,
    TrafficWindow,
)
from zelvic.dashboard.quality import QualityModel, quality_model
from zelvic.dashboard.settings import DAY_MS, HOUR_MS, DashboardSettings
from zelvic.profiles import ProfileDocument, clusters_digest, profile_digest
from zelvic.store import Spend, Store
from zelvic.store.insights import (
    RecordedVersion,
    TimeRange,
    decision_clients,
    graded_by_window,
    profile_versions,
    recent_decisions,
    traffic_by_cluster,
    traffic_by_model,
)
from zelvic.toolkit.estimates import CrossFitted

WEEK_DAYS = 7
MAX_CLIENTS = 50  # clients listed: those configured, then the dearest others

NO_STORE = (
    "no store: the traffic by model and cluster, each client's spend and recent decisions, "
    "shadow grading by day and the profile versions are read from a store ([store] in the "
    "gateway's configuration); without one the gateway shows what it holds in memory since it "
    "started"
)
NO_CONFIG = (
    "no gateway configuration: the clients' budgets and spend targets and shadow grading's "
    "cap are not known (zelvic report --config gateway.toml)"
)
NO_VERSIONS = "no profile version of this profile is recorded in the store yet"


def collect(
    store: Store | None,
    document: ProfileDocument,
    estimates: CrossFitted | None,
    settings: DashboardSettings,
    now: float,
) -> DashboardData:
    """The dashboard's data at `now` (seconds since the epoch)."""
    quality = quality_model(document, estimates)
    facts = ProfileFacts(
        settings.profile_name,
        profile_digest(document),
        tuple(document.model_ids),
        tuple(float(p) for p in document.prices),
        document.n_clusters,
    )
    trained = trained_counts(estimates)
    notes = []
    if estimates is None:
        notes.append(
            f"{settings.estimates_note}: expected quality is the profile's own (in-sample, "
            f"optimistic) and the training share of each cluster is unknown"
        )
    if not settings.config_known:
        notes.append(NO_CONFIG)
    if store is None:
        return DashboardData(
            generated_s=now,
            profile=facts,
            window=settings.window_label,
            source="the gateway's memory",
            clients=tuple(
                ClientView(c.name, c.budget_usd, c.budget_period, c.spend_target)
                for c in settings.clients
            ),
            frontier=profile_frontier(quality, None, trained),
            limits_known=settings.config_known,
            notes=(NO_STORE, *notes),
        )
    now_ms = round(now * 1000)
    window = TimeRange(now_ms - settings.window_ms, now_ms)
    today = datetime.fromtimestamp(now, UTC).date()
    first_day = min(today - timedelta(days=WEEK_DAYS - 1), today.replace(day=1))
    spend = store.spend.rows(since_day=first_day.isoformat())
    live = traffic_by_cluster(store, clusters_digest(document), window)
    drift = ClusterDrift(
        settings.window_label,
        tuple(live.get(c, 0) for c in range(document.n_clusters)),
        None if trained is None else tuple(int(c) for c in trained),
        "" if trained is not None else f"{settings.estimates_note}: the training mix is unknown",
    )
    clients, hidden = client_views(store, settings, quality, spend, window, document, today)
    if hidden:
        notes.append(f"{hidden} more clients with traffic are not listed (the dearest first)")
    versions = profile_versions(store, facts.digest)
    if versions is None:
        notes.append(NO_VERSIONS)
    return DashboardData(
        generated_s=now,
        profile=facts,
        window=settings.window_label,
        source=f"store {store.url}",
        traffic=(
            *decision_traffic(store, now_ms, document.model_ids),
            spend_traffic(spend, today),
        ),
        drift=drift,
        clients=tuple(clients),
        frontier=profile_frontier(quality, np.array(drift.live, dtype=np.float64), trained),
        shadow=shadow_view(store, settings, spend, window, today),
        versions=None if versions is None else served_versions(versions, facts.digest),
        limits_known=settings.config_known,
        stored=True,
        notes=tuple(notes),
    )


def served_versions(recorded: list[RecordedVersion], digest: str) -> tuple[ProfileVersion, ...]:
    """The recorded versions, the one whose digest is the served profile's marked served."""
    return tuple(
        ProfileVersion(
            v.id,
            v.kind,
            v.digest,
            v.created_ms,
            v.promoted_ms,
            v.old_aiq,
            v.new_aiq,
            v.held_out,
            served=v.digest == digest,
        )
        for v in recorded
    )


def trained_counts(estimates: CrossFitted | None) -> np.ndarray | None:
    """The training prompts per cluster, as the estimates' held-out folds count them (a model
    added later was graded on prompts of its own: the most graded model's count)."""
    if estimates is None:
        return None
    counts: np.ndarray = estimates.counts.sum(axis=0).max(axis=1)
    return counts


def profile_frontier(
    quality: QualityModel, live: np.ndarray | None, trained: np.ndarray | None
) -> Frontier:
    """The frontier over the window's traffic when there is any, else over the training
    prompts, else with every cluster alike."""
    if live is not None and live.sum() > 0:
        return quality.frontier(live, "the clusters weighed by the window's traffic")
    if trained is not None and trained.sum() > 0:
        return quality.frontier(trained.astype(np.float64), "the clusters weighed by training")
    weights = np.ones(quality.document.n_clusters)
    return quality.frontier(weights, "every cluster weighed alike (no traffic or training mix)")


def decision_traffic(store: Store, now_ms: int, models: list[str]) -> list[TrafficWindow]:
    windows = [("last hour", HOUR_MS), ("last 24 hours", DAY_MS)]
    ranges = [TimeRange(now_ms - length, now_ms) for _, length in windows]
    counts = traffic_by_model(store, ranges, models)
    return [
        TrafficWindow(
            label,
            tuple(ModelTraffic(c.model, c.answered, c.unanswered) for c in models),
            "decisions",
        )
        for (label, _), models in zip(windows, counts, strict=True)
    ]


def week_days(today: date) -> list[str]:
    return [(today - timedelta(days=back)).isoformat() for back in range(WEEK_DAYS - 1, -1, -1)]


def spend_traffic(spend: Iterable[Spend], today: date) -> TrafficWindow:
    """The week's answered requests by model, from the spend counters: a week of decisions
    would be counted row by row, the counters hold one row per client, model and day."""
    first = week_days(today)[0]
    requests: dict[str, int] = defaultdict(int)
    for row in spend:
        if row.day >= first and row.client != SHADOW_CLIENT:
            requests[row.model] += row.requests
    models = sorted(requests.items(), key=lambda item: (-item[1], item[0]))
    return TrafficWindow(
        "last 7 days",
        tuple(ModelTraffic(model, count) for model, count in models if count),
        "answered requests, from the spend counters (UTC days, today and the 6 before)",
    )


def period_start(period: str, today: date) -> str:
    """The first UTC day of a budget period that holds `today`."""
    return (today.replace(day=1) if period == "month" else today).isoformat()


def client_views(
    store: Store,
    settings: DashboardSettings,
    quality: QualityModel,
    spend: list[Spend],
    window: TimeRange,
    document: ProfileDocument,
    today: date,
) -> tuple[list[ClientView], int]:
    """The clients configured, then those with decisions in the window or spend in the last 7
    days, the dearest first, at most `MAX_CLIENTS`; and how many more there were. A client
    key no longer used is left out."""
    days = week_days(today)
    week: dict[str, float] = defaultdict(float)
    for row in spend:
        if row.day >= days[0] and row.client != SHADOW_CLIENT:
            week[row.client] += row.usd
    configured = [c.name for c in settings.clients]
    recorded = decision_clients(store)
    seen = {"" if n is None else n for n in recorded} | set(week)
    others = sorted(seen - set(configured), key=lambda name: (-week.get(name, 0.0), name))
    digest = clusters_digest(document)
    limit = max(1, settings.recent_decisions)
    views: list[ClientView] = []
    hidden = 0
    for name in [*configured, *others]:
        key = None if name == "" and None in recorded else name
        recent = recent_decisions(store, key, window, limit)
        if name not in configured and not recent.count and name not in week:
            continue
        if len(views) == MAX_CLIENTS:
            hidden += 1
            continue
        limits = settings.limits(name)
        rows = [s for s in spend if s.client == name]
        first = period_start(limits.budget_period, today)
        mine = [
            (g.cluster_id, g.chosen_model, g.cost_bias, g.count)
            for g in recent.groups
            if g.clusters_digest == digest
        ]
        views.append(
            ClientView(
                name=name,
                budget_usd=limits.budget_usd,
                budget_period=limits.budget_period,
                spend_target=limits.spend_target,
                period_spend=sum(s.usd for s in rows if s.day >= first),
                day_spend=sum(s.usd for s in rows if s.day == days[-1]),
                week_spend=week.get(name, 0.0),
                day_requests=sum(s.requests for s in rows if s.day == days[-1]),
                last_bias=recent.last_bias,
                mean_bias=recent.mean_bias,
                point=quality.operating_point(mine),
            )
        )
    return views, hidden


def shadow_view(
    store: Store,
    settings: DashboardSettings,
    spend: list[Spend],
    window: TimeRange,
    today: date,
) -> ShadowView:
    days = week_days(today)
    ranges = [day_range(day) for day in days]
    graded = graded_by_window(store, SHADOW_SOURCE, [window, *ranges])
    usd: dict[str, float] = defaultdict(float)
    for row in spend:
        if row.client == SHADOW_CLIENT:
            usd[row.day] += row.usd
    return ShadowView(
        graded_in_window=graded[0],
        graded_by_day=tuple(DayFigure(day, n) for day, n in zip(days, graded[1:], strict=True)),
        spend_by_day=tuple(DayFigure(day, usd.get(day, 0.0)) for day in days),
        daily_cap=settings.shadow_daily_cap,
        rate=settings.shadow_rate,
    )


def day_range(day: str) -> TimeRange:
    start = datetime.fromisoformat(day).replace(tzinfo=UTC)
    start_ms = round(start.timestamp() * 1000)
    return TimeRange(start_ms, start_ms + DAY_MS)
