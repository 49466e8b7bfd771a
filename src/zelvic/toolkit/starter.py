"""Starting profiles for models nobody has graded yet (`zelvic init`).

A starting profile has real clusters (an example profile's, made for the same encoder, or
k-means over a team's own unlabelled prompts) and, for every model in every cluster, the same
error rate `PRIOR_ERROR_RATE`: a prior that says nothing about any model. Its estimates sidecar
holds no evidence (every count 0) and marks every model unknown, so `zelvic calibrate` gives no
quality for it and `zelvic refit` replaces a model's prior by its graded evidence as soon as
there is some (docs/learning.md). Until then routing has only prices to tell models apart.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np

import zelvic
from zelvic.profiles import ProfileDocument, load_profile, profile_digest
from zelvic.toolkit.data import CandidateModel
from zelvic.toolkit.estimates import FOLDS, CrossFitted
from zelvic.toolkit.scorer import F32
from zelvic.toolkit.train import (
    MIN_PROMPTS_PER_CLUSTER,
    TrainingSettings,
    fit_clusters,
    training_document,
)

# The mean of an error rate known only to lie in [0, 1].
PRIOR_ERROR_RATE = 0.5
# The example profiles whose clusters a start without prompts takes, one per encoder. The build
# installs them from examples/ into the package (src/python/CMakeLists.txt).
EXAMPLE_PROFILES = ("profile.json", "profile-static.json")
PACKAGE_FOLDER = "example_profiles"
# Clusters made from a team's prompts when no count is asked for: between the counts training
# chose on the shared data for MiniLM (8) and the static encoder (24), at most one per
# MIN_PROMPTS_PER_CLUSTER prompts.
DEFAULT_CLUSTERS = 16


def example_folders() -> list[Path]:
    """Where the example profiles are: the installed package's copy, then the examples/ of a
    source checkout (zelvic run from src/ without being installed)."""
    package = Path(zelvic.__file__).resolve().parent
    return [package / PACKAGE_FOLDER, package.parents[1] / "examples"]


def example_clusters(encoder: str) -> ProfileDocument:
    """The example profile made with `encoder`, whose clusters a start without prompts takes."""
    from zelvic.embed import profile_encoder

    folders = [f for f in example_folders() if all((f / n).is_file() for n in EXAMPLE_PROFILES)]
    if not folders:
        raise ValueError(
            f"this installation of zelvic lacks its example profiles ({PACKAGE_FOLDER}/): "
            "cluster your own prompts with --prompts"
        )
    examples = [ProfileDocument.of(load_profile(folders[0] / n)) for n in EXAMPLE_PROFILES]
    for document in examples:
        if profile_encoder(document.embedding_model) == encoder:
            return document
    known = ", ".join(profile_encoder(d.embedding_model) for d in examples)
    raise ValueError(
        f"no example clusters for the encoder {encoder} (there are for {known}): "
        "cluster your own prompts with --prompts"
    )


def prior_profile(clusters: ProfileDocument, models: list[CandidateModel]) -> ProfileDocument:
    """`clusters` (its centres and settings) with `models` in place of its own, every rate the
    prior."""
    rates = [PRIOR_ERROR_RATE] * clusters.n_clusters
    return clusters.replace(models=tuple(m.entry(rates) for m in models))


def prompt_clusters(
    embeddings: np.ndarray, models: list[CandidateModel], settings: TrainingSettings
) -> ProfileDocument:
    """A starting profile clustered from unlabelled prompts, as training clusters them."""
    cluster_count(settings.n_clusters, len(embeddings))
    clusters = fit_clusters(embeddings, settings)
    rates = np.full((settings.n_clusters, len(models)), PRIOR_ERROR_RATE)
    return training_document(clusters.centres, models, rates, settings, clusters.silhouette)


def cluster_count(requested: int | None, prompts: int) -> int:
    """The clusters to make from `prompts` prompts: `requested` if there are enough for it (at
    least MIN_PROMPTS_PER_CLUSTER each), else an error; by default `DEFAULT_CLUSTERS`, or
    fewer for fewer prompts."""
    if requested is None:
        if prompts < MIN_PROMPTS_PER_CLUSTER:
            raise ValueError(
                f"clustering needs at least {MIN_PROMPTS_PER_CLUSTER} prompts, got {prompts}"
            )
        return min(DEFAULT_CLUSTERS, prompts // MIN_PROMPTS_PER_CLUSTER)
    needed = requested * MIN_PROMPTS_PER_CLUSTER
    if prompts < needed:
        raise ValueError(
            f"{requested} clusters need at least {needed} prompts "
            f"({MIN_PROMPTS_PER_CLUSTER} per cluster), got {prompts}"
        )
    return requested


def unknown_estimates(document: ProfileDocument) -> CrossFitted:
    """The sidecar of a starting profile: no evidence in any fold, every model unknown."""
    shape = (FOLDS, document.n_clusters, len(document.models))
    ids = tuple(document.model_ids)
    return CrossFitted(
        ids,
        profile_digest(document),
        np.full(shape, PRIOR_ERROR_RATE, dtype=F32),
        np.zeros(shape),
        np.zeros(shape, dtype=np.int64),
        ids,
    )
