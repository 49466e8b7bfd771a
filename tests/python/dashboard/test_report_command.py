"""`zelvic report`: one file from a store, a profile and optionally the gateway's configuration;
and a one-line error for a store or profile it cannot read."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

from dashboard.conftest import NOW, Known, document, fill
from zelvic.cli import main as zelvic
from zelvic.store import Store

CONFIG = """
[upstream.default]
base_url = "https://upstream.invalid/v1"
api_key_env = "REPORT_TEST_UPSTREAM_KEY"

[client.team-a]
key_env = "REPORT_TEST_TEAM_A_KEY"
budget_usd = 2.5
spend_target = 12.0

[store]
url = "sqlite:///unused.db"

[judge]
model = "b/large"

[learning]
shadow_rate = 0.05
daily_usd_cap = 3.0
"""


def figure_value(page: str, name: str, client: str) -> str:
    found = re.search(rf'data-figure="{name}" data-client="{client}" data-value="([^"]+)"', page)
    assert found, f"no {name} of {client}"
    return found.group(1)


def test_the_configuration_adds_budgets_targets_and_the_shadow_cap_without_any_key(
    known: Known, profile_file: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr("zelvic.cli.report.clock", lambda: NOW)
    for name in ("REPORT_TEST_UPSTREAM_KEY", "REPORT_TEST_TEAM_A_KEY"):
        monkeypatch.delenv(name, raising=False)  # the report reads no key
    config = tmp_path / "gateway.toml"
    config.write_text(CONFIG)
    output = tmp_path / "report.html"
    args = ["report", "--store", known.url, "--profile", str(profile_file), "-o", str(output)]
    assert zelvic([*args, "--config", str(config)]) == 0
    page = output.read_text()
    assert float(figure_value(page, "budget-used", "team-a")) == pytest.approx(1.25 / 2.5)
    assert "of a $3.00 cap" in page and "$12/M" in page
    assert zelvic([*args, "--window", "hour"]) == 0  # without it: the limits are unknown
    page = output.read_text()
    assert 'data-figure="budget-used"' not in page
    assert "without the gateway&#x27;s configuration" in page


@pytest.mark.parametrize(
    "store, profile, message",
    [
        (
            "sqlite:///{tmp}/none.db",
            "{profile}",
            r"store sqlite:///\S+/none\.db: no store there yet",
        ),
        (
            "postgresql://nobody@/none?host={tmp}",
            "{profile}",
            r"store postgresql://nobody@/none\S*: ",
        ),
        ("{url}", "{tmp}/missing.json", r"profile missing\.json: no such file$"),
        ("{url}", "{tmp}/garbled.json", r"profile garbled\.json: unreadable, not a valid profile"),
        ("{url}", "{tmp}/profile.txt", r"profile profile\.txt: unknown format"),
    ],
)
def test_a_store_or_profile_that_cannot_be_read_is_one_line(
    profile_file: Path,
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    store: str,
    profile: str,
    message: str,
) -> None:
    (tmp_path / "garbled.json").write_text('{"models": [')
    (tmp_path / "profile.txt").write_text("{}")
    url = f"sqlite:///{tmp_path / 'zelvic.db'}"
    with Store.open(url, migrate=True) as opened:
        fill(opened, document())
    values = {"tmp": tmp_path, "profile": profile_file, "url": url}
    output = tmp_path / "out" / "report.html"
    status = zelvic(
        ["report", "--store", store.format(**values), "--profile", profile.format(**values),
         "-o", str(output)]
    )  # fmt: skip
    error = capsys.readouterr().err
    assert status == 1 and not output.exists()
    assert error.count("\n") == 1 and re.search(message, error.strip()), error
    assert "Traceback" not in error and "json.exception" not in error
