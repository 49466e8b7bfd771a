"""Adding a model to a trained profile from a small labelled set, and removing one.

Adding keeps the clusters: the labelled prompts are assigned to the existing centres exactly as
routing assigns them, and the new model's error rate per cluster is estimated with the same
shrinkage as training, toward its overall error rate on the labelled set.
"""

from __future__ import annotations

import numpy as np
from zelvic_core_ext import RouterProfile

from zelvic.data import CandidateModel, check_rows, normalize_embeddings
from zelvic.profiles import profile_document, profile_from_document, router_for
from zelvic.routing import route_rows
from zelvic.train import DEFAULT_SHRINKAGE, model_entry, shrunk_error_rates


def model_ids(doc: dict) -> list[str]:
    return [f"{m['provider']}/{m['model_name']}" for m in doc["models"]]


def split_model_id(model_id: str) -> tuple[str, str]:
    provider, slash, name = model_id.partition("/")
    if not slash or not provider or not name:
        raise ValueError(f"model id must be PROVIDER/NAME, got '{model_id}'")
    return provider, name


def assign_clusters(profile: RouterProfile, embeddings: np.ndarray) -> np.ndarray:
    """The cluster routing would put each embedding in, after the profile's normalisation."""
    features = normalize_embeddings(embeddings, profile.normalization_strategy)
    dim = profile_document(profile)["cluster_centers"]["feature_dim"]
    if features.shape[1] != dim:
        raise ValueError(f"embeddings have dimension {features.shape[1]} but the profile has {dim}")
    router = router_for(profile)
    return np.array([r["cluster_id"] for r in route_rows(router, features, 0.0)], dtype=np.int64)


def add_model(
    profile: RouterProfile,
    embeddings: np.ndarray,
    scores: np.ndarray,
    model: CandidateModel,
    shrinkage: float = DEFAULT_SHRINKAGE,
) -> RouterProfile:
    """A copy of the profile with `model` appended; `scores` holds the model's score on each
    labelled prompt (one per embedding row)."""
    doc = profile_document(profile)
    if model.model_id in model_ids(doc):
        raise ValueError(f"model {model.model_id} is already in the profile")
    embeddings = np.asarray(embeddings)
    if embeddings.ndim != 2:
        raise ValueError(f"embeddings must be two-dimensional, got shape {embeddings.shape}")
    scores = np.asarray(scores, dtype=np.float64).reshape(-1)
    check_rows(embeddings, len(scores), "the scores")
    labels = assign_clusters(profile, embeddings)
    rates = shrunk_error_rates(labels, 1.0 - scores, profile.n_clusters, shrinkage)[:, 0]
    doc["models"].append(model_entry(model, rates))
    return profile_from_document(doc)


def remove_model(profile: RouterProfile, model_id: str) -> RouterProfile:
    doc = profile_document(profile)
    ids = model_ids(doc)
    if model_id not in ids:
        raise ValueError(f"unknown model id: {model_id} (the profile has {', '.join(ids)})")
    if len(ids) == 1:
        raise ValueError(f"cannot remove {model_id}: it is the profile's only model")
    del doc["models"][ids.index(model_id)]
    return profile_from_document(doc)
