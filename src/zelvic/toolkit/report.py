"""An evaluation as a Markdown report and a PNG plot of every cost-quality curve."""

from __future__ import annotations

import os

from zelvic.toolkit.curves import nondecreasing_hull
from zelvic.toolkit.evaluate import Evaluation, matching_bias

SWEEP_ROWS = 11  # rows of the trained router's sweep shown in the report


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


def sweep_rows(evaluation: Evaluation) -> list[list[str]]:
    router = evaluation.curves["trained router"]
    step = max(1, (len(router.biases) - 1) // (SWEEP_ROWS - 1))
    rows = []
    for i in range(0, len(router.biases), step):
        top = sorted(router.shares[i].items(), key=lambda kv: -kv[1])[:3]
        mix = ", ".join(f"{m} {share:.0%}" for m, share in top)
        rows.append(
            [
                f"{router.biases[i]:.2f}",
                f"{router.qualities[i]:.4f}",
                f"{router.costs[i]:.4f}",
                mix,
            ]
        )
    return rows


def markdown_report(evaluation: Evaluation, title: str, preamble: str = "", plot: str = "") -> str:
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
            f"At cost bias {bias:.2f} the trained router reaches quality {quality:.4f}, at least "
            f"that of the best single model {model} ({single.qualities[0]:.4f}), at mean price "
            f"${price:.4f} instead of ${single.costs[0]:.4f} "
            f"({1 - price / single.costs[0]:.0%} cheaper)."
        )
    parts += [
        "",
        "## Trained router over the cost bias",
        "",
        markdown_table(
            ["cost bias", "quality", "price", "most chosen models"], sweep_rows(evaluation)
        ),
        "",
    ]
    if plot:
        parts += [f"![Cost-quality curves]({plot})", ""]
    return "\n".join(parts)


def plot_curves(evaluation: Evaluation, path: str | os.PathLike[str], title: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(9, 6), dpi=110)
    singles = set(evaluation.model_ids)
    for name, curve in evaluation.curves.items():
        if name in singles:
            continue
        if name == "random":
            ax.scatter(curve.costs, curve.qualities, marker="x", s=60, color="black", label=name)
            continue
        hc, hq = nondecreasing_hull(curve.costs, curve.qualities)
        hc, hq = [*list(hc), evaluation.price_range[1]], [*list(hq), hq[-1]]
        style = "--" if name == "mix of single models" else "-"
        (line,) = ax.plot(hc, hq, style, label=f"{name} (AIQ {curve.aiq:.3f})")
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
    ax.set_title(title)
    ax.grid(alpha=0.3)
    ax.legend(loc="center right", fontsize=8)
    fig.tight_layout()
    fig.savefig(os.fspath(path))
    plt.close(fig)
