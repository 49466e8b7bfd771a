"""How often int8 embeddings change a routing decision, against fp32, on the shared data.

Embeds a fixed-seed sample of the shared routing data's prompts with the encoder at fp32 and at
int8, routes both through the example profile at its default cost bias and counts the prompts
whose selected model, or cluster, differs. Prints the shares and the cosine between the two
vectors of each prompt (docs/training.md quotes them).

    python bench/int8_agreement.py --data ../shared/data/llm-routing-scores/prompts.jsonl
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

import numpy as np

from zelvic.embed import embed_texts
from zelvic.routing import ProfileRouter
from zelvic.toolkit.data import prompt_texts, read_prompts

ROOT = Path(__file__).resolve().parent.parent


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", type=Path, required=True, help="prompts.jsonl of the data set")
    parser.add_argument("--profile", type=Path, default=ROOT / "examples" / "profile.json")
    parser.add_argument("--count", type=int, default=2000, help="prompts sampled (0: all)")
    parser.add_argument("--threads", type=int, default=None)
    args = parser.parse_args(argv)

    texts = prompt_texts(read_prompts(args.data), args.data)
    if 0 < args.count < len(texts):
        picks = np.sort(np.random.default_rng(0).choice(len(texts), args.count, replace=False))
        texts = [texts[i] for i in picks]
    router = ProfileRouter.from_file(args.profile)
    decisions = {}
    vectors = {}
    for precision in ("fp32", "int8"):
        vectors[precision] = embed_texts(texts, precision=precision, threads=args.threads)
        decisions[precision] = [
            (r.selected_model, r.cluster_id) for r in router.route(vectors[precision])
        ]
    fp32, int8 = decisions["fp32"], decisions["int8"]
    model_changed = np.mean([a[0] != b[0] for a, b in zip(fp32, int8, strict=True)])
    cluster_changed = np.mean([a[1] != b[1] for a, b in zip(fp32, int8, strict=True)])
    cosines = (vectors["fp32"] * vectors["int8"]).sum(axis=1)
    print(
        f"prompts: {len(texts)} (profile {args.profile.name}, cost bias {router.default_cost_bias})"
    )
    print(f"selected model changed by int8: {model_changed:.2%}")
    print(f"cluster changed by int8:        {cluster_changed:.2%}")
    print(
        f"cosine fp32 vs int8: min {cosines.min():.4f}, 1st percentile "
        f"{np.percentile(cosines, 1):.4f}, median {np.median(cosines):.4f}"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
