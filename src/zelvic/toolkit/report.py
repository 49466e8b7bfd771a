"""An evaluation as a Markdown report and a PNG plot of every cost-quality curve."""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import TYPE_CHECKING

import numpy as np

from zelvic.toolkit.curves import nondecreasing_hull
from zelvic.toolkit.evaluate import Curve, Evaluation, matching_bias

if TYPE_CHECKING:
    from matplotlib.axes import Axes


def summary_rows(evaluation: Evaluation) -> list[list[str]]:
    rows = []
    for name, curve in evaluation.curves.items():
        best = int(curve.qualities.argmax())
        cheap = int(curve.costs.argmin())
        rows.append(
            [
                name,
                f"{curve.aiq:.4f}",
                f"{curve.qualities[best]:.4f}",
                f"{curve.costs[best]:.4f}",
                f"{curve.qualities[cheap]:.4f}",
                f"{curve.costs[cheap]:.4f}",
            ]
        )
    return rows


def markdown_table(header: list[str], rows: list[list[str]]) -> str:
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def bias_text(bias: float) -> str:
    """A cost bias as the shortest decimal that names its float32 value."""
    return str(np.float32(bias))


def shares_text(shares: dict[str, float]) -> str:
    ordered = sorted(shares.items(), key=lambda kv: -kv[1])
    return ", ".join(f"{m} {share:.1%}" for m, share in ordered)


def point_rows(curve: Curve, max_points: int | None) -> tuple[list[list[str]], int]:
    """Rows of the operating points (all, or evenly spread up to `max_points`, first and last
    kept) and how many there are."""
    count = len(curve.biases)
    shown: Sequence[int] = range(count)
    if max_points is not None and count > max_points:
        shown = sorted({round(i) for i in np.linspace(0, count - 1, max_points)})
    rows = [
        [
            bias_text(curve.biases[i]),
            bias_text(curve.bias_ends[i]),
            f"{curve.qualities[i]:.4f}",
            f"{curve.costs[i]:.4f}",
            shares_text(curve.shares[i]),
        ]
        for i in shown
    ]
    return rows, count


def points_section(evaluation: Evaluation, max_points: int | None) -> list[str]:
    router = evaluation.curves["trained router"]
    rows, count = point_rows(router, max_points)
    if evaluation.exact:
        heading = "## Trained router: the exact frontier"
        intro = (
            f"{count} operating points. The router computes in 32-bit floats, and every float32 "
            "cost bias from 0 to 1 routes these prompts as exactly one of these points: the "
            "choices change only where two models' scores cross in some cluster, and each "
            f"range ends one float32 step before the next begins. AIQ over them: {router.aiq:.4f}."
        )
        header = ["cost bias from", "to", "quality", "price", "traffic shares"]
    else:
        heading = "## Trained router on a grid of cost biases"
        intro = (
            f"{count} cost biases sampled; choices may change between them "
            f"(leave out --biases for the exact frontier). AIQ over them: {router.aiq:.4f}."
        )
        header = ["cost bias", "", "quality", "price", "traffic shares"]
        rows = [[row[0], "", *row[2:]] for row in rows]
    if len(rows) < count:
        intro += f" Showing {len(rows)} of them, evenly spread; --report writes them all."
    return [heading, "", intro, "", markdown_table(header, rows), ""]


def markdown_report(
    evaluation: Evaluation,
    title: str,
    preamble: str = "",
    plot: str = "",
    max_points: int | None = None,
) -> str:
    low, high = evaluation.price_range
    parts = [f"# {title}", ""]
    if preamble:
        parts += [preamble.strip(), ""]
    parts += [
        f"{evaluation.n_prompts} held-out prompts. Quality is the mean score of the chosen model "
        "(1 = every answer right); price is the mean blended price of the chosen model in USD "
        f"per million tokens. AIQ is the mean of the non-decreasing convex hull of each curve "
        f"over the single models' price range, ${low:g} to ${high:g}.",
        "",
        markdown_table(
            ["router", "AIQ", "best quality", "its price", "cheapest quality", "cheapest price"],
            summary_rows(evaluation),
        ),
        "",
    ]
    match = matching_bias(evaluation)
    best_model = max(
        evaluation.single_models().items(), key=lambda kv: (kv[1].qualities[0], -kv[1].costs[0])
    )
    if match is None:
        parts.append(
            f"The trained router does not reach the quality of the best single model "
            f"({best_model[0]}, {best_model[1].qualities[0]:.4f}) at a lower price on these "
            "prompts."
        )
    else:
        bias, quality, price, model = match
        single = evaluation.curves[model]
        parts.append(
            f"At cost bias {bias_text(bias)} the trained router reaches quality {quality:.4f}, "
            f"at least that of the best single model {model} ({single.qualities[0]:.4f}), "
            f"at mean price ${price:.4f} instead of ${single.costs[0]:.4f} "
            f"({1 - price / single.costs[0]:.0%} cheaper)."
        )
    parts += ["", *points_section(evaluation, max_points)]
    if plot:
        parts += [f"![Cost-quality curves]({plot})", ""]
    return "\n".join(parts)


def plot_curves(evaluation: Evaluation, path: str | os.PathLike[str], title: str) -> None:
    """Left, every curve in cost and quality; right, the trained router's quality and price as
    the step functions of the cost bias they are."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (ax, dial) = plt.subplots(
        1, 2, figsize=(14, 6), dpi=110, gridspec_kw={"width_ratios": [3, 2]}
    )
    singles = set(evaluation.model_ids)
    for name, curve in evaluation.curves.items():
        if name in singles:
            continue
        if name == "random":
            ax.scatter(curve.costs, curve.qualities, marker="x", s=60, color="black", label=name)
            continue
        hc, hq = nondecreasing_hull(curve.costs, curve.qualities)
        # The hull runs flat from its last corner to the right end of the price range.
        xs, ys = [*list(hc), evaluation.price_range[1]], [*list(hq), hq[-1]]
        style = "--" if name == "mix of single models" else "-"
        (line,) = ax.plot(xs, ys, style, label=f"{name} (AIQ {curve.aiq:.3f})")
        if name == "trained router":  # its operating points, joined in the order of the bias
            ax.plot(curve.costs, curve.qualities, "-", lw=0.6, color=line.get_color(), alpha=0.6)
        if len(curve.costs) > 1 and name != "mix of single models":
            ax.scatter(curve.costs, curve.qualities, s=10, color=line.get_color(), alpha=0.5)
    for name in evaluation.model_ids:
        curve = evaluation.curves[name]
        ax.scatter(curve.costs, curve.qualities, marker="o", s=30, color="grey")
        ax.annotate(
            name.split("/")[-1],
            (curve.costs[0], curve.qualities[0]),
            fontsize=7,
            xytext=(4, 2),
            textcoords="offset points",
        )
    ax.set_xlabel("mean price (USD per million tokens)")
    ax.set_ylabel("mean quality")
    ax.set_title(title, fontsize=10)
    ax.grid(alpha=0.3)
    ax.legend(loc="center right", fontsize=8)
    plot_dial(dial, evaluation)
    fig.tight_layout()
    fig.savefig(os.fspath(path))
    plt.close(fig)


def plot_dial(ax: Axes, evaluation: Evaluation) -> None:
    router = evaluation.curves["trained router"]
    biases = np.append(router.biases, 1.0)
    kind = f"{len(router.biases)} operating points" if evaluation.exact else "sampled biases"
    ax.step(biases, np.append(router.qualities, router.qualities[-1]), where="post")
    price = ax.twinx()
    price.step(biases, np.append(router.costs, router.costs[-1]), where="post", color="tab:orange")
    ax.set_xscale("function", functions=(np.sqrt, np.square))
    ax.set_xlim(0, 1)
    ax.set_xlabel("cost bias (square-root scale)")
    ax.set_ylabel("mean quality", color="tab:blue")
    price.set_ylabel("mean price (USD per million tokens)", color="tab:orange")
    ax.set_title(f"Trained router over the cost bias: {kind}", fontsize=10)
    ax.grid(alpha=0.3)
