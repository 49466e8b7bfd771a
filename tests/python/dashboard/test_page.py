"""The page as a browser draws it (headless Chromium over the DevTools protocol): the figures in
its DOM are the store's, every chart is drawn with a size, nothing is reported as an error,
and the report file opens with the network cut and asks for nothing but itself. A screenshot
of each page is kept in build/test-artifacts/."""

from __future__ import annotations

import json
from pathlib import Path

import pytest

from dashboard.browser import Browser
from dashboard.conftest import ARTIFACTS, NOW, Known, document, record_versions
from dashboard.test_collect import SETTINGS
from zelvic.cli import main as zelvic
from zelvic.dashboard import collect, render
from zelvic.profiles import ProfileDocument, load_profile, profile_digest
from zelvic.store import Store
from zelvic.toolkit.estimates import CrossFitted

# Every figure of the page: its name, keys and value, as the DOM holds them.
FIGURES = """JSON.stringify([...document.querySelectorAll('[data-figure]')].map(e => ({
  name: e.dataset.figure, client: e.dataset.client || null, model: e.dataset.model || null,
  window: e.dataset.window || null, value: e.dataset.value ?? null,
  text: e.textContent.trim(), shown: e.getBoundingClientRect().width > 0})))"""
CHARTS = """JSON.stringify([...document.querySelectorAll('svg.chart')].map(s => {
  const box = s.getBoundingClientRect();
  return {title: s.querySelector('title').textContent, width: box.width, height: box.height,
          marks: s.querySelectorAll('rect, circle, polyline, path').length};
}))"""


def figures(
    page_figures: list[dict[str, str | None]], name: str, **keys: str
) -> list[dict[str, str | None]]:
    return [
        f for f in page_figures if f["name"] == name and all(f[k] == v for k, v in keys.items())
    ]


def open_page(browser: Browser, path: Path, shot: str, width: int = 1280) -> tuple[list, list]:
    page = browser.new_page(width=width)
    try:
        page.open(path.as_uri())
        found = json.loads(page.evaluate(FIGURES))
        charts = json.loads(page.evaluate(CHARTS))
        page.screenshot(ARTIFACTS / shot)
        assert page.errors() == []
    finally:
        page.close()
    return found, charts


@pytest.mark.parametrize("width", [1280, 760])  # a laptop, and a narrow window (one column)
def test_the_drawn_page_shows_the_stores_figures(
    known: Known, browser: Browser, tmp_path: Path, width: int
) -> None:
    with Store.open(known.url) as store:
        record_versions(store, profile_digest(known.document))
        data = collect(store, known.document, None, SETTINGS, NOW)
    path = tmp_path / "dashboard.html"
    path.write_text(render(data), encoding="utf-8")
    found, charts = open_page(
        browser, path, f"dashboard-{known.url.split(':')[0]}-{width}.png", width
    )

    assert all(f["shown"] for f in found)  # no figure collapsed to nothing
    top = figures(found, "top-model")[0]
    assert top["text"] == "b/large"
    share = figures(found, "top-share")[0]
    assert float(share["value"]) == pytest.approx(known.day_large / known.day_total)
    assert share["text"] == "50.0%"
    spend = figures(found, "period-spend", client="team-a")[0]
    assert (float(spend["value"]), spend["text"]) == (pytest.approx(known.team_a_period), "$1.25")
    month = figures(found, "period-spend", client="team-b")[0]
    assert float(month["value"]) == pytest.approx(known.team_b_period)
    used = figures(found, "budget-used", client="team-a")[0]
    assert used["text"] == "62.5%"
    requests = figures(found, "requests", model="b/large", window="last 7 days")[0]
    assert requests["text"] == "8"
    assert figures(found, "shadow-spend-today")[0]["text"] == "$0.75"
    assert [f["text"] for f in figures(found, "version")] == ["3", "2", "1"]  # the latest first

    titles = {c["title"] for c in charts}
    assert {
        "Share of requests by model, per window",
        "Share of traffic per cluster, percent",
        "Expected quality against mean blended price",
        "Shadow grading's spend per UTC day",
        "Held-out AIQ of each version",
    } <= titles
    for chart in charts:
        assert chart["width"] > 0 and chart["height"] > 0 and chart["marks"] > 0, chart


def test_the_report_file_opens_offline_and_asks_for_nothing_but_itself(
    known: Known,
    browser: Browser,
    profile_file: Path,
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    monkeypatch.setattr("zelvic.cli.report.clock", lambda: NOW)
    output = tmp_path / "report.html"
    assert (
        zelvic(["report", "--store", known.url, "--profile", str(profile_file), "-o", str(output)])
        == 0
    )
    page = browser.new_page()
    try:
        page.call("Network.emulateNetworkConditions", {
            "offline": True, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1,
        })  # fmt: skip
        page.open(output.as_uri())
        requested = [e["request"]["url"] for e in page.events("Network.requestWillBeSent")]
        assert requested == [output.as_uri()]
        assert page.errors() == []
        drawn = json.loads(page.evaluate(CHARTS))
        assert drawn and all(c["width"] > 0 for c in drawn)
        # With the sidecar beside the profile, the drift is measured against the training mix.
        distance = float(page.evaluate("document.querySelector('[data-figure=tvd]').dataset.value"))
        document = ProfileDocument.of(load_profile(profile_file))
        estimates = CrossFitted.load(profile_file.with_name("served.estimates.json"))
        with Store.open(known.url) as store:
            expected = collect(store, document, estimates, SETTINGS, NOW).drift
        assert expected is not None and distance == pytest.approx(expected.distance)
        page.screenshot(ARTIFACTS / f"report-{known.url.split(':')[0]}.png")
    finally:
        page.close()


def test_without_a_store_the_page_draws_the_profile_and_says_what_a_store_adds(
    browser: Browser, tmp_path: Path
) -> None:
    path = tmp_path / "memory.html"
    path.write_text(render(collect(None, document(), None, SETTINGS, NOW)), encoding="utf-8")
    found, charts = open_page(browser, path, "dashboard-without-store.png")
    assert [c["title"] for c in charts if c["marks"]] == [
        "Expected quality against mean blended price"
    ]
    page = browser.new_page()
    try:
        page.open(path.as_uri())
        notes = page.evaluate("document.querySelector('#notes').innerText")
        assert notes.startswith("no store:")
        assert page.evaluate("document.querySelectorAll('.empty-note').length") == 4
    finally:
        page.close()
    assert [f["client"] for f in figures(found, "period-spend")] == ["team-a", "team-b"]
