"""The dashboard as one self-contained HTML page: inline CSS and SVG, no script, nothing loaded
from anywhere (its Content-Security-Policy forbids the browser to fetch anything)."""

from __future__ import annotations

from datetime import UTC, datetime
from html import escape

from zelvic import __version__
from zelvic.dashboard import markup as m
from zelvic.dashboard.model import DashboardData
from zelvic.dashboard.sections import (
    clients_section,
    drift_section,
    frontier_section,
    shadow_section,
    traffic_section,
    versions_section,
)
from zelvic.dashboard.styles import STYLESHEET

# Styles and images only from the page itself; nothing else, from anywhere.
POLICY = "default-src 'none'; style-src 'unsafe-inline'; img-src data:"


def render(data: DashboardData) -> str:
    """The whole page as HTML text."""
    generated = datetime.fromtimestamp(data.generated_s, UTC).strftime("%Y-%m-%d %H:%M:%S UTC")
    notes = ""
    if data.notes:
        items = "".join(f"<li>{escape(note)}</li>" for note in data.notes)
        notes = f'<aside class="notes" id="notes"><ul>{items}</ul></aside>'
    sections = [
        traffic_section(data),
        drift_section(data.drift, data.window),
        clients_section(data.clients, data.limits_known),
        frontier_section(data.frontier, data.clients),
        shadow_section(data.shadow, data.window),
        versions_section(data.versions, data.stored),
    ]
    profile = data.profile
    meta = " · ".join(
        [
            m.figure("generated", generated, data.generated_s),
            f"window: {escape(data.window)}",
            escape(data.source),
            f"{len(profile.models)} models, {profile.clusters} clusters",
            f'profile <code title="{escape(profile.digest)}">{escape(profile.digest[:12])}</code>',
        ]
    )
    return (
        "<!DOCTYPE html>\n"
        '<html lang="en"><head><meta charset="utf-8">'
        f'<meta http-equiv="Content-Security-Policy" content="{POLICY}">'
        '<meta name="viewport" content="width=device-width, initial-scale=1">'
        f"<title>zelvic dashboard: {escape(profile.name)}</title>"
        f"<style>{STYLESHEET}</style></head><body>"
        f'<header><h1>zelvic · <span class="profile">{escape(profile.name)}</span></h1>'
        f'<p class="meta">{meta}</p></header>{notes}<main>{"".join(sections)}</main>'
        f"<footer>zelvic {escape(__version__)} · drawn on the server without scripts; every "
        f"chart is SVG within this page.</footer></body></html>\n"
    )
