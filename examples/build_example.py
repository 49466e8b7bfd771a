"""Regenerates the profile and sample embeddings that `make demo` routes, with the pipeline.

The profile is trained on every prompt of the shared routing data (real prompts graded for 9
LLMs, with their prices) with the cluster count chosen by held-out routing quality; the sample
embeddings are our own handful of prompts in examples/prompts.jsonl, embedded with the same
model. Deterministic: rerunning on the same data gives the same files.

With `--embedding-model zelvic/minilm-static-256` it writes examples/profile-static.json instead:
the same data embedded with the static encoder, for serving with it (`make loadtest
LOADTEST_ARGS="--encoder static"`).
"""

from __future__ import annotations

import argparse
import pathlib
import sys
from dataclasses import replace

import numpy as np
from shared_data import DEFAULT_DATA_DIR, SharedData

from zelvic.embed import MINILM_STATIC_256, embed_texts
from zelvic.profiles import save_profile
from zelvic.toolkit.calibrate import Sample
from zelvic.toolkit.data import prompt_texts, read_prompts
from zelvic.toolkit.train import TrainingSettings, choose_n_clusters, train_profile

HERE = pathlib.Path(__file__).resolve().parent


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data-dir", type=pathlib.Path, default=DEFAULT_DATA_DIR)
    parser.add_argument("--embedding-model", choices=[MINILM_STATIC_256], default=None)
    args = parser.parse_args(argv)

    data = SharedData(args.data_dir)
    if args.embedding_model is not None:
        return static_profile(data, args.embedding_model)
    settings = TrainingSettings(n_clusters=1, embedding_model=data.embedding_model)
    k, _ = choose_n_clusters(data.embeddings, data.scores, data.models, settings)
    profile = train_profile(
        data.embeddings, data.scores, data.models, replace(settings, n_clusters=k)
    )
    save_profile(profile, HERE / "profile.json")

    texts = prompt_texts(read_prompts(HERE / "prompts.jsonl"))
    samples = embed_texts(texts, data.embedding_model)
    np.save(HERE / "embeddings.npy", samples.astype(np.float32))

    # The demo shows the choice moving from accurate to cheap as the cost bias grows.
    sample = Sample(profile, samples)
    for bias in (0.0, 0.5, 1.0):
        point = sample.measure(bias)
        print(
            f"bias {bias}: expected quality {point.expected_quality:.3f}, "
            f"price {point.expected_price:.3f}, {point.shares}"
        )
    if not sample.measure(0.0).expected_price > sample.measure(1.0).expected_price:
        raise SystemExit("the sample prompts do not show the accuracy/price trade-off")
    print(f"wrote {HERE / 'profile.json'} ({k} clusters) and {HERE / 'embeddings.npy'}")
    return 0


def static_profile(data: SharedData, model: str) -> int:
    embeddings = embed_texts(prompt_texts(data.rows, data.prompts_path), model, threads=1)
    settings = TrainingSettings(n_clusters=1, embedding_model=model)
    k, _ = choose_n_clusters(embeddings, data.scores, data.models, settings)
    profile = train_profile(embeddings, data.scores, data.models, replace(settings, n_clusters=k))
    save_profile(profile, HERE / "profile-static.json")
    print(f"wrote {HERE / 'profile-static.json'} ({k} clusters, {model})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
