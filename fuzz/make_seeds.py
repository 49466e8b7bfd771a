"""Writes the seed corpora of the fuzz targets from the example profile and small profiles.

Run with the venv that has the built extension (`make build`), from the repository root:
    .venv/bin/python fuzz/make_seeds.py
The seeds are committed; rerun only when the formats change. The round-trip seeds are the
reader seeds behind a first byte that picks the reader: 'J' (even) JSON, 'M' (odd) MessagePack.
"""

from __future__ import annotations

import json
import pathlib

from zelvic_core_ext import RouterProfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
CORPUS = ROOT / "fuzz" / "corpus"


def small_profile(dtype: str) -> RouterProfile:
    """Two clusters of three dimensions, three models, every key present."""
    doc = {
        "metadata": {
            "n_clusters": 2,
            "embedding_model": "tiny",
            "dtype": dtype,
            "silhouette_score": 0.25,
            "allow_trust_remote_code": True,
            "clustering": {
                "max_iter": 50,
                "random_state": -1,
                "n_init": 3,
                "algorithm": "elkan",
                "normalization_strategy": "none",
            },
            "routing": {
                "lambda_min": 0.5,
                "lambda_max": 1.5,
                "default_cost_preference": 0.25,
                "max_alternatives": 1,
            },
        },
        "cluster_centers": {
            "n_clusters": 2,
            "feature_dim": 3,
            "dtype": dtype,
            "cluster_centers": [[0.0, 0.5, -1.0], [1.0, 1e-3, 3.5]],
        },
        "models": [
            {
                "provider": "a",
                "model_name": "small",
                "cost_per_1m_input_tokens": 1.0,
                "cost_per_1m_output_tokens": 3.0,
                "error_rates": [0.3, 0.6],
            },
            {
                "provider": "b",
                "model_name": "large",
                "cost_per_1m_input_tokens": 10.0,
                "cost_per_1m_output_tokens": 30.0,
                "error_rates": [0.1, 0.2],
            },
            {
                "provider": "c",
                "model_name": "mid/v2",
                "cost_per_1m_input_tokens": 0.0,
                "cost_per_1m_output_tokens": 6.0,
                "error_rates": [0.0, 1.0],
            },
        ],
    }
    return RouterProfile.from_json_string(json.dumps(doc))


def worked_profile() -> RouterProfile:
    """The profile of the format's worked bytes: n_clusters 2, centres 0.25 and -1.0."""
    doc = {
        "metadata": {"n_clusters": 2, "embedding_model": "e5", "silhouette_score": 0.5},
        "cluster_centers": {"n_clusters": 2, "feature_dim": 1, "cluster_centers": [[0.25], [-1.0]]},
        "models": [
            {
                "provider": "p",
                "model_name": "m",
                "cost_per_1m_input_tokens": 200,
                "cost_per_1m_output_tokens": 70000,
                "error_rates": [0.5, 0.125],
            }
        ],
    }
    return RouterProfile.from_json_string(json.dumps(doc))


def main() -> None:
    example_text = (ROOT / "examples" / "profile.json").read_text()
    example = RouterProfile.from_json_string(example_text)
    json_seeds = {
        "example.json": example_text.encode(),
        "written-float32.json": small_profile("float32").to_json_string().encode(),
        "written-float64.json": small_profile("float64").to_json_string().encode(),
    }
    msgpack_seeds = {
        "example.msgpack": example.to_msgpack_bytes(),
        "worked-bytes.msgpack": worked_profile().to_msgpack_bytes(),
        "float64.msgpack": small_profile("float64").to_msgpack_bytes(),
    }
    round_trip_seeds = {f"J-{name}": b"J" + data for name, data in json_seeds.items()}
    round_trip_seeds |= {f"M-{name}": b"M" + data for name, data in msgpack_seeds.items()}
    for target, seeds in [
        ("json_reader", json_seeds),
        ("msgpack_reader", msgpack_seeds),
        ("round_trip", round_trip_seeds),
    ]:
        folder = CORPUS / target
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (folder / name).write_bytes(data)


if __name__ == "__main__":
    main()
