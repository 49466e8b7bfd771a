"""Writes the replayed stream the spend-target test sends through a gateway: a seeded sample of
the shared routing data's prompts in a seeded order, as numbers only (each prompt's id in the
data set and its cluster under examples/profile.json), so that the test runs on a clean clone
without the data set and no prompt text enters the repository.

    DATA=/work/shared/data/llm-routing-scores
    .venv/bin/python tools/replay_fixture.py --data-dir $DATA

The clusters come from the repository's cached embeddings of the prompts (checked against the
prompts file by examples/shared_data.py). Rerun after examples/profile.json changes: the test
refuses a fixture made under other clusters.
"""

from __future__ import annotations

import argparse
import json
import pathlib
import sys

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))

from shared_data import DEFAULT_DATA_DIR, SharedData  # noqa: E402

from zelvic.routing import ProfileRouter  # noqa: E402
from zelvic.toolkit.estimates import clusters_digest  # noqa: E402

PROFILE = ROOT / "examples" / "profile.json"
FIXTURE = ROOT / "tests" / "python" / "gateway" / "data" / "replay_stream.json"
PROMPTS = 2000
SEED = 23


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data-dir", type=pathlib.Path, default=DEFAULT_DATA_DIR)
    parser.add_argument("--prompts", type=int, default=PROMPTS)
    args = parser.parse_args(argv)
    data = SharedData(args.data_dir)
    router = ProfileRouter.from_file(PROFILE)
    ids = np.random.default_rng(SEED).permutation(len(data.rows))[: args.prompts]
    clusters = router.clusters(data.embeddings[ids])
    fixture = {
        "about": "prompt ids of the shared routing data in replay order, and their clusters",
        "profile": PROFILE.relative_to(ROOT).as_posix(),
        "clusters_digest": clusters_digest(router.document),
        "seed": SEED,
        "prompt_ids": [int(data.rows[i]["id"]) for i in ids],
        "clusters": clusters.tolist(),
    }
    FIXTURE.parent.mkdir(parents=True, exist_ok=True)
    FIXTURE.write_text(json.dumps(fixture) + "\n")
    print(
        f"wrote {FIXTURE.relative_to(ROOT)}: {len(ids)} prompts, clusters {np.bincount(clusters)}"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
