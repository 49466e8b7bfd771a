"""A replayed day of one client's traffic with a spend target, on the shared routing data: the
gateway's steering (zelvic.gateway.steering: its window, mix and tightening rule) routes every
prompt of the data set, spread evenly over a UTC day, with the example profile, and the day is
compared with the best fixed cost bias that would have met the same spend in hindsight.

    make spend-target-day DATA=/work/shared/data/llm-routing-scores

Writes its tables into docs/serving.md (between the spend-target-day markers) and its plot to
docs/spend-target.png. Each request is routed at the bias in force, recomputed before every
request (a day of 5,541 requests is one every 15.6 s; the gateway recomputes every second).
The price is the answering model's blended price (USD per million tokens); quality is
expected (1 - the profile's error rate of the chosen model in the prompt's cluster, the
profile's own rates, so in-sample: it was trained on these prompts) and realised (the data's
recorded grade of the chosen model on the prompt). The budget run prices every request at a
nominal 1,000 tokens (the data set has no token counts).
"""

from __future__ import annotations

import argparse
import pathlib
import sys
from dataclasses import dataclass
from datetime import UTC, datetime

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))

from doc_section import replace_section  # noqa: E402
from shared_data import DEFAULT_DATA_DIR, SharedData  # noqa: E402
from zelvic.gateway.config import Client, ClientTable  # noqa: E402

from zelvic.gateway.budgets import Account  # noqa: E402
from zelvic.gateway.steering import Window, effective_target, mix_for  # noqa: E402
from zelvic.routing import ProfileRouter  # noqa: E402
from zelvic.toolkit.frontier import weighted_frontier  # noqa: E402

PROFILE = ROOT / "examples" / "profile.json"
REPORT = ROOT / "docs" / "serving.md"
PLOT = ROOT / "docs" / "spend-target.png"
BEGIN, END = "<!-- spend-target-day:begin -->", "<!-- spend-target-day:end -->"
DAY = datetime(2026, 3, 10, tzinfo=UTC).timestamp()
WINDOW = 500  # the gateway's default spend_target_window
TOKENS = 1000  # per request, for the budget run
SEED = 23


@dataclass
class Day:
    """One replayed day: per request, the bias it was routed at, the model, the target in force."""

    name: str
    target: float
    order: np.ndarray
    biases: np.ndarray
    chosen: np.ndarray
    targets: np.ndarray


class Replay:
    def __init__(self, data: SharedData) -> None:
        self.router = ProfileRouter.from_file(PROFILE)
        self.document = self.router.document
        ids = self.document.model_ids
        columns = [next(j for j, m in enumerate(data.models) if m.model_id == i) for i in ids]
        self.scores = data.scores[:, columns]  # prompts x profile models
        self.features = self.router.prepare(data.embeddings)
        self.clusters = self.router.clusters(data.embeddings)
        self.prices = self.document.prices
        self.rates = self.document.error_rates.astype(np.float64)

    def day(self, name: str, order: np.ndarray, target: float, budget: float | None) -> Day:
        table = ClientTable(key_env="K", spend_target=target, budget_usd=budget)
        client = Client("replay", b"", table)
        window, profile = Window(client, WINDOW), object()
        account = None if budget is None else Account(client, budget)
        n = len(order)
        biases, chosen, targets = np.empty(n), np.empty(n, np.int64), np.empty(n)
        ids = self.document.model_ids
        for k, i in enumerate(order):
            now = DAY + (k + 0.5) * 86_400 / n
            aim = effective_target(window, account, now)
            counts = window.counts(self.document, profile)
            window.mix = mix_for(weighted_frontier(self.document, counts), aim)
            bias = window.next_bias()
            assert bias is not None
            route = self.router.route_prepared(self.features[i : i + 1], bias)[0]
            m = ids.index(route.selected_model)
            window.add(profile, int(route.cluster_id))
            if account is not None:
                account.mine += self.prices[m] * TOKENS / 1e6
            biases[k], chosen[k], targets[k] = bias, m, aim
        return Day(name, target, order, biases, chosen, targets)

    def measures(self, order: np.ndarray, chosen: np.ndarray) -> tuple[float, float, float]:
        """Mean price, expected quality and realised quality of routing `order` to `chosen`."""
        clusters = self.clusters[order]
        return (
            float(self.prices[chosen].mean()),
            float(1 - self.rates[clusters, chosen].mean()),
            float(self.scores[order, chosen].mean()),
        )

    def best_fixed(self, day: Day, spend: float) -> dict[str, tuple[float, float, float, float]]:
        """The fixed biases whose mean price over the same day is at most `spend`, best by
        expected and by realised quality: (bias, price, expected, realised)."""
        counts = np.bincount(self.clusters[day.order], minlength=self.document.n_clusters)
        points = weighted_frontier(self.document, counts)
        clusters = self.clusters[day.order]
        rows = []
        for t in range(len(points)):
            price, expected, realised = self.measures(day.order, points.choices[t, clusters])
            if price <= spend + 1e-12:
                rows.append((float(points.low[t]), price, expected, realised))
        return {
            "expected": max(rows, key=lambda r: r[2]),
            "realised": max(rows, key=lambda r: r[3]),
        }


def report(replay: Replay, days: list[Day]) -> str:
    lines = [
        f"Shared data: {len(replay.clusters)} prompts, one day, example profile "
        f"({replay.document.n_clusters} clusters, 9 models at 0.1, 0.2 and 0.9 USD per million "
        f"tokens), window {WINDOW}. Hindsight: the fixed bias with the best quality among those "
        "whose mean price over the same day is at most the steered day's.",
        "",
        "| day | target | realised mean price | vs target | quality expected / realised "
        "| best fixed bias in hindsight: bias, price, expected / realised "
        "| steered - fixed, expected / realised |",
        "|---|---|---|---|---|---|---|",
    ]
    for day in days:
        price, expected, realised = replay.measures(day.order, day.chosen)
        best = replay.best_fixed(day, price)
        fixed_e, fixed_r = best["expected"], best["realised"]
        lines.append(
            f"| {day.name} | {day.target:g} | {price:.4f} | {price / day.target - 1:+.1%} "
            f"| {expected:.4f} / {realised:.4f} "
            f"| {fixed_r[0]:.4f}, {fixed_r[1]:.4f}, {fixed_r[2]:.4f} / {fixed_r[3]:.4f} "
            f"| {expected - fixed_e[2]:+.4f} / {realised - fixed_r[3]:+.4f} |"
        )
    lines += ["", "The bias over the day (mean bias routed at, and mean price, per 3 hours):", ""]
    header = "| hours | " + " | ".join(d.name for d in days) + " |"
    lines += [header, "|---" * (len(days) + 1) + "|"]
    for h in range(0, 24, 3):
        cells = []
        for day in days:
            n = len(day.order)
            part = slice(h * n // 24, (h + 3) * n // 24)
            price = replay.prices[day.chosen[part]].mean()
            cells.append(f"bias {day.biases[part].mean():.3f}, price {price:.3f}")
        lines.append(f"| {h:02d}-{h + 3:02d} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def plot(replay: Replay, days: list[Day], path: pathlib.Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, (top, bottom) = plt.subplots(2, 1, figsize=(8, 6), sharex=True)
    for day in days:
        n = len(day.order)
        hours = (np.arange(n) + 0.5) * 24 / n
        step = max(1, n // 200)
        paid = replay.prices[day.chosen]
        top.plot(hours[::step], np.convolve(day.biases, np.ones(50) / 50, "same")[::step],
                 label=day.name)  # fmt: skip
        bottom.plot(hours, np.cumsum(paid) / np.arange(1, n + 1), label=day.name)
        bottom.plot(hours, day.targets, linestyle=":", color=bottom.lines[-1].get_color())
    top.set_ylabel("cost bias (mean of 50)")
    bottom.set_ylabel("mean price so far (USD / 1M)")
    bottom.set_xlabel("hour of the day (dotted: target in force)")
    top.legend(fontsize="small")
    figure.tight_layout()
    figure.savefig(path, dpi=90)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data-dir", type=pathlib.Path, default=DEFAULT_DATA_DIR)
    parser.add_argument("--report", type=pathlib.Path, default=REPORT)
    parser.add_argument("--plot", type=pathlib.Path, default=PLOT)
    args = parser.parse_args(argv)
    replay = Replay(SharedData(args.data_dir))
    n = len(replay.clusters)
    shuffled = np.random.default_rng(SEED).permutation(n)
    in_file_order = np.arange(n)  # the data set's prompts come in blocks of one benchmark
    budget = 0.25 * n * TOKENS / 1e6  # a mean price of 0.25 over the day's nominal tokens
    days = [
        replay.day("mixed traffic, 0.3", shuffled, 0.3, None),
        replay.day("mixed traffic, 0.5", shuffled, 0.5, None),
        replay.day("benchmark blocks, 0.3", in_file_order, 0.3, None),
        replay.day("mixed, 0.5 with budget for 0.25", shuffled, 0.5, budget),
    ]
    text = report(replay, days)
    print(text)
    replace_section(args.report, BEGIN, END, text)
    plot(replay, days, args.plot)
    print(f"wrote {args.report} and {args.plot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
