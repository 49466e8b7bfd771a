"""Training a routing profile from labelled prompts: k-means over the normalised embeddings,
then every model's error rate per cluster, shrunk toward its overall error rate.

Shrinkage: with n_c training prompts in cluster c, a model's error rate there is

    (sum of its errors in c + s * its overall error rate) / (n_c + s)

the posterior mean under a prior worth s prompts at the overall rate (s = `shrinkage`,
default 10). Large clusters keep their own rate; a cluster of a handful of prompts leans on
the model's overall rate instead of trusting a few noisy grades; an empty cluster gets the
overall rate exactly.
"""

from __future__ import annotations

from dataclasses import dataclass, field, replace

import numpy as np
from zelvic_core_ext import RouterProfile

from zelvic.profiles import DTYPES, ClusteringSettings, ProfileDocument, RoutingSettings
from zelvic.routing import normalize_embeddings
from zelvic.toolkit.data import CandidateModel, check_rows

DEFAULT_SHRINKAGE = 10.0
SILHOUETTE_SAMPLE = 4000  # silhouette is quadratic in the prompt count: sample above this


@dataclass(frozen=True)
class TrainingSettings:
    """Everything besides the data that decides a trained profile; recorded in its metadata."""

    n_clusters: int
    dtype: str = "float32"
    normalization: str = ClusteringSettings.normalization_strategy
    shrinkage: float = DEFAULT_SHRINKAGE
    random_state: int = ClusteringSettings.random_state
    n_init: int = ClusteringSettings.n_init
    max_iter: int = ClusteringSettings.max_iter
    embedding_model: str = ""
    routing: RoutingSettings = field(default_factory=RoutingSettings)


def shrunk_error_rates(
    labels: np.ndarray, errors: np.ndarray, n_clusters: int, shrinkage: float
) -> np.ndarray:
    """Clusters x models error rates from per-prompt errors (prompts x models), shrunk as the
    module docstring says."""
    errors = np.asarray(errors, dtype=np.float64)
    if errors.ndim == 1:
        errors = errors[:, np.newaxis]
    labels = np.asarray(labels, dtype=np.int64)
    if errors.shape[0] == 0:
        raise ValueError("no labelled prompts to estimate error rates from")
    counts = np.bincount(labels, minlength=n_clusters).astype(np.float64)[:, np.newaxis]
    sums = np.zeros((n_clusters, errors.shape[1]))
    np.add.at(sums, labels, errors)
    return shrunk_rates(sums, counts, shrinkage, overall=errors.mean(axis=0))


def shrunk_rates(
    sums: np.ndarray, counts: np.ndarray, shrinkage: float, overall: np.ndarray | None = None
) -> np.ndarray:
    """Clusters x models error rates from each cell's summed errors and its count of graded
    prompts (counts may differ between models, or be one column for all), shrunk toward each
    model's `overall` error rate (by default its mean over all its graded prompts)."""
    if shrinkage < 0:
        raise ValueError(f"shrinkage must be non-negative, got {shrinkage}")
    sums = np.asarray(sums, dtype=np.float64)
    counts = np.asarray(counts, dtype=np.float64)
    if overall is None:
        total = np.broadcast_to(counts, sums.shape).sum(axis=0)
        if np.any(total <= 0):
            raise ValueError("every model needs at least one graded prompt")
        overall = sums.sum(axis=0) / total
    weight = counts + shrinkage
    with np.errstate(invalid="ignore", divide="ignore"):
        rates = np.where(weight > 0, (sums + shrinkage * overall) / weight, overall)
    return np.clip(rates, 0.0, 1.0)


def training_document(
    centres: np.ndarray,
    models: list[CandidateModel],
    rates: np.ndarray,
    settings: TrainingSettings,
    silhouette: float,
) -> ProfileDocument:
    """The profile of trained centres and clusters x models error rates, settings recorded."""
    return ProfileDocument(
        centres=centres,
        models=tuple(m.entry(rates[:, j]) for j, m in enumerate(models)),
        embedding_model=settings.embedding_model,
        dtype=settings.dtype,
        silhouette_score=float(silhouette),
        clustering=ClusteringSettings(
            max_iter=settings.max_iter,
            random_state=settings.random_state,
            n_init=settings.n_init,
            algorithm="lloyd",
            normalization_strategy=settings.normalization,
        ),
        routing=settings.routing,
    )


def sampled_silhouette(features: np.ndarray, labels: np.ndarray, seed: int) -> float:
    from sklearn.metrics import silhouette_score

    n_labels = len(np.unique(labels))
    if n_labels < 2 or n_labels >= len(labels):
        return 0.0
    sample = SILHOUETTE_SAMPLE if len(labels) > SILHOUETTE_SAMPLE else None
    return float(silhouette_score(features, labels, sample_size=sample, random_state=seed))


@dataclass(frozen=True)
class Trained:
    """A trained profile and the cluster of every training prompt."""

    profile: RouterProfile
    labels: np.ndarray


def train_profile(
    embeddings: np.ndarray,
    scores: np.ndarray,
    models: list[CandidateModel],
    settings: TrainingSettings,
) -> RouterProfile:
    """A profile from prompt embeddings (prompts x dim) and their scores (prompts x models,
    in [0, 1], higher better) for the given models."""
    return train(embeddings, scores, models, settings).profile


def train(
    embeddings: np.ndarray,
    scores: np.ndarray,
    models: list[CandidateModel],
    settings: TrainingSettings,
) -> Trained:
    """`train_profile`, keeping the clusters of the training prompts."""
    embeddings = np.asarray(embeddings)
    scores = np.asarray(scores, dtype=np.float64)
    if embeddings.ndim != 2:
        raise ValueError(f"embeddings must be two-dimensional, got shape {embeddings.shape}")
    check_rows(embeddings, scores.shape[0], "the scores")
    if scores.shape[1] != len(models):
        raise ValueError(
            f"scores have {scores.shape[1]} columns but there are {len(models)} models"
        )
    if settings.dtype not in DTYPES:
        raise ValueError(f"dtype must be 'float32' or 'float64', got '{settings.dtype}'")
    clusters = fit_clusters(embeddings, settings)
    rates = shrunk_error_rates(
        clusters.labels, 1.0 - scores, settings.n_clusters, settings.shrinkage
    )
    document = training_document(clusters.centres, models, rates, settings, clusters.silhouette)
    return Trained(document.to_profile(), clusters.labels)


@dataclass(frozen=True)
class Clusters:
    """k-means centres of normalised embeddings, every prompt's cluster and the silhouette."""

    centres: np.ndarray
    labels: np.ndarray
    silhouette: float


def fit_clusters(embeddings: np.ndarray, settings: TrainingSettings) -> Clusters:
    """`settings.n_clusters` clusters of the embeddings, normalised and clustered with the
    settings' k-means parameters: the one clustering of training and of `zelvic init`."""
    from sklearn.cluster import KMeans

    k = settings.n_clusters
    if not 1 <= k <= embeddings.shape[0]:
        raise ValueError(f"cannot make {k} clusters from {embeddings.shape[0]} prompts")
    features = normalize_embeddings(embeddings, settings.normalization)
    kmeans = KMeans(
        n_clusters=k,
        n_init=settings.n_init,
        max_iter=settings.max_iter,
        random_state=settings.random_state,
        algorithm="lloyd",
    ).fit(features)
    labels = kmeans.labels_.astype(np.int64)
    silhouette = sampled_silhouette(features, labels, settings.random_state)
    return Clusters(kmeans.cluster_centers_, labels, silhouette)


AUTO_CANDIDATES = (2, 4, 8, 12, 16, 24, 32, 48, 64, 96)
MIN_PROMPTS_PER_CLUSTER = 10


def choose_n_clusters(
    embeddings: np.ndarray,
    scores: np.ndarray,
    models: list[CandidateModel],
    settings: TrainingSettings,
    candidates: tuple[int, ...] = AUTO_CANDIDATES,
    validation_fraction: float = 0.2,
) -> tuple[int, dict[int, float]]:
    """The cluster count whose profile routes a held-out part of the training prompts best:
    the highest AIQ of its cost-quality curve there (ties go to fewer clusters). Returns the
    count and the AIQ of every candidate tried."""
    from zelvic.routing import ProfileRouter
    from zelvic.toolkit.curves import aiq
    from zelvic.toolkit.data import split_indices
    from zelvic.toolkit.evaluate import price_range, router_curve

    fit, held = split_indices(len(scores), validation_fraction, settings.random_state)
    usable = [k for k in candidates if k * MIN_PROMPTS_PER_CLUSTER <= len(fit)] or [1]
    results = {}
    for k in usable:
        trial = replace(settings, n_clusters=k)
        router = ProfileRouter(train_profile(embeddings[fit], scores[fit], models, trial))
        curve = router_curve(router, router.prepare(embeddings[held]), scores[held])
        results[k] = aiq(curve.costs, curve.qualities, *price_range(router.document.prices))
    best = max(usable, key=lambda k: (results[k], -k))
    return best, results
