"""Adding a model to a trained profile from a small labelled set, and removing one.

Adding keeps the clusters: the labelled prompts are assigned to the existing centres exactly as
routing assigns them, and the new model's error rate per cluster is estimated with the same
shrinkage as training, toward its overall error rate on the labelled set.
"""

from __future__ import annotations

import numpy as np
from zelvic_core_ext import RouterProfile

from zelvic.profiles import ProfileDocument
from zelvic.routing import ProfileRouter
from zelvic.toolkit.data import CandidateModel, check_rows
from zelvic.toolkit.estimates import CrossFitted
from zelvic.toolkit.train import DEFAULT_SHRINKAGE, shrunk_error_rates


def assign_clusters(profile: RouterProfile, embeddings: np.ndarray) -> np.ndarray:
    """The cluster routing would put each embedding in."""
    return ProfileRouter(profile).clusters(embeddings)


def add_model(
    profile: RouterProfile,
    embeddings: np.ndarray,
    scores: np.ndarray,
    model: CandidateModel,
    shrinkage: float = DEFAULT_SHRINKAGE,
) -> RouterProfile:
    """A copy of the profile with `model` appended; `scores` holds the model's score on each
    labelled prompt (one per embedding row)."""
    document = ProfileDocument.of(profile)
    if model.model_id in document.model_ids:
        raise ValueError(f"model {model.model_id} is already in the profile")
    embeddings = np.asarray(embeddings)
    if embeddings.ndim != 2:
        raise ValueError(f"embeddings must be two-dimensional, got shape {embeddings.shape}")
    scores = np.asarray(scores, dtype=np.float64).reshape(-1)
    check_rows(embeddings, len(scores), "the scores")
    labels = assign_clusters(profile, embeddings)
    rates = shrunk_error_rates(labels, 1.0 - scores, document.n_clusters, shrinkage)[:, 0]
    return document.replace(models=(*document.models, model.entry(rates))).to_profile()


def added_model_estimates(
    estimates: CrossFitted,
    grown: ProfileDocument,
    embeddings: np.ndarray,
    scores: np.ndarray,
    shrinkage: float = DEFAULT_SHRINKAGE,
) -> CrossFitted:
    """The cross-fitted estimates of a profile after `add_model` put its last model in, from
    the same labelled prompts and shrinkage."""
    labels = assign_clusters(grown.to_profile(validate=False), embeddings)
    errors = 1.0 - np.asarray(scores, dtype=np.float64).reshape(-1)
    return estimates.with_model(grown, labels, errors, shrinkage)


def remove_model(profile: RouterProfile, model_id: str) -> RouterProfile:
    document = ProfileDocument.of(profile)
    ids = document.model_ids
    if model_id not in ids:
        raise ValueError(f"unknown model id: {model_id} (the profile has {', '.join(ids)})")
    if len(ids) == 1:
        raise ValueError(f"cannot remove {model_id}: it is the profile's only model")
    kept = tuple(m for m in document.models if m.model_id != model_id)
    return document.replace(models=kept).to_profile()
