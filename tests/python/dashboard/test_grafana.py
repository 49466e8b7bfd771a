"""examples/grafana-dashboard.json asks only for metrics the gateway exports: their names are
read from a gateway made with every part that registers metrics (a store, a budgeted client
with a spend target, shadow grading, refits), never from a list kept here."""

from __future__ import annotations

import json
import re
from collections.abc import Iterator
from pathlib import Path
from typing import Any

from starlette.testclient import TestClient

from dashboard.conftest import ROOT
from zelvic.config import parse_config
from zelvic.gateway.app import create_app
from zelvic.gateway.state import Gateway

DASHBOARD = ROOT / "examples" / "grafana-dashboard.json"
METRIC = re.compile(r"\bzelvic_[a-z0-9_]+")
# The series each kind of metric family is exposed as.
SUFFIXES = {
    "counter": ("_total", "_created"),
    "gauge": ("",),
    "histogram": ("_bucket", "_sum", "_count", "_created"),
    "summary": ("", "_sum", "_count", "_created"),
    "info": ("_info",),
    "unknown": ("",),
}


def exported_series(folder: Path) -> set[str]:
    config = parse_config(
        {
            "upstream": {"default": {"base_url": "http://127.0.0.1:9/v1"}},
            "client": {"team": {"key_env": "TEAM_KEY", "budget_usd": 5.0, "spend_target": 0.5}},
            "store": {"url": f"sqlite:///{folder / 'metrics.db'}", "migrate": True},
            "judge": {"model": "acme/large"},
            "learning": {"shadow_rate": 0.1, "daily_usd_cap": 1.0, "refit_every_graded": 250},
        },
        "metrics.toml",
        {"TEAM_KEY": "team-secret"},
    )
    gateway = Gateway(config, folder / "unused.json", load=False)
    app = create_app(gateway)
    try:
        with TestClient(app):  # its lifespan starts the parts that register their metrics
            return {
                f"{family.name}{suffix}"
                for family in app.state.metrics.registry.collect()
                for suffix in SUFFIXES[family.type]
            }
    finally:
        gateway.close()


def expressions(node: Any) -> Iterator[str]:
    """Every query of the dashboard: panels' targets and the variables' queries."""
    if isinstance(node, dict):
        for key, value in node.items():
            if key in ("expr", "query", "definition") and isinstance(value, str):
                yield value
            else:
                yield from expressions(value)
    elif isinstance(node, list):
        for item in node:
            yield from expressions(item)


def test_the_grafana_dashboard_asks_only_for_exported_metrics(tmp_path: Path) -> None:
    exported = exported_series(tmp_path)
    assert "zelvic_gateway_requests_total" in exported  # the registry was read
    assert "zelvic_gateway_budget_spend_usd" in exported  # and the collectors registered with it
    dashboard = json.loads(DASHBOARD.read_text())
    asked = {name for query in expressions(dashboard) for name in METRIC.findall(query)}
    assert asked, "no query found in the dashboard"
    assert sorted(asked - exported) == []
    # Every panel draws something.
    panels = [p for p in dashboard["panels"] if p["type"] != "row"]
    assert all(p["targets"] and all(t["expr"] for t in p["targets"]) for p in panels)
