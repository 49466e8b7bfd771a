"""The routing job, built once and done five ways: by zelvic and as a Python user would without it.

Every implementation gets the same centres, models and embeddings and returns the same three
things per embedding: the nearest cluster, its Euclidean distance and the model order (the
selected model followed by the alternatives). The alternatives score models with the same
float32 arithmetic as the native scorer and order them with a stable sort.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from zelvic.profiles import ModelEntry, ProfileDocument, RoutingSettings, router_for, split_model_id

LAMBDA_MIN = 0.0
LAMBDA_MAX = 2.0
MAX_ALTERNATIVES = 5
COST_BIAS = 0.5  # exact in 32 bits, so a float64 router takes it without conversion


@dataclass
class Workload:
    """One profile and its embeddings: k centres of dimension d, n_models models, n_rows rows."""

    dtype: np.dtype
    centres: np.ndarray  # k x d, the profile's element type
    error_rates: np.ndarray  # n_models x k, float32
    input_costs: np.ndarray  # n_models, float32
    output_costs: np.ndarray  # n_models, float32
    model_ids: list[str]
    rows: np.ndarray  # n_rows x d, the profile's element type, C order

    @property
    def k(self) -> int:
        return self.centres.shape[0]

    @property
    def d(self) -> int:
        return self.centres.shape[1]


def make_workload(dtype: str, k: int, d: int, n_models: int, n_rows: int, seed: int = 0):
    """Unit-length centres and embeddings drawn around them, so the nearest centre is clear."""
    rng = np.random.default_rng(seed + 1000 * k + d + n_models)
    centres = rng.standard_normal((k, d))
    centres /= np.linalg.norm(centres, axis=1, keepdims=True)
    members = rng.integers(0, k, n_rows)
    noise = rng.standard_normal((n_rows, d)) * (0.5 / np.sqrt(d))
    rows = centres[members] + noise
    rows /= np.linalg.norm(rows, axis=1, keepdims=True)
    return Workload(
        dtype=np.dtype(dtype),
        centres=np.ascontiguousarray(centres, dtype=dtype),
        error_rates=rng.uniform(0.05, 0.6, (n_models, k)).astype(np.float32),
        input_costs=rng.uniform(0.1, 15.0, n_models).astype(np.float32),
        output_costs=rng.uniform(0.4, 60.0, n_models).astype(np.float32),
        model_ids=[f"provider{i % 7}/model-{i:03d}" for i in range(n_models)],
        rows=np.ascontiguousarray(rows, dtype=dtype),
    )


def profile_document(w: Workload) -> ProfileDocument:
    """The workload's profile."""
    return ProfileDocument(
        centres=w.centres,
        models=tuple(
            ModelEntry(
                *split_model_id(model_id),
                float(w.input_costs[i]),
                float(w.output_costs[i]),
                tuple(float(r) for r in w.error_rates[i]),
            )
            for i, model_id in enumerate(w.model_ids)
        ),
        embedding_model="bench/synthetic",
        dtype="float64" if w.dtype == np.float64 else "float32",
        routing=RoutingSettings(
            lambda_min=LAMBDA_MIN, lambda_max=LAMBDA_MAX, max_alternatives=MAX_ALTERNATIVES
        ),
    )


def profile_bytes(w: Workload) -> bytes:
    """The workload's profile as a MessagePack document (centres as one little-endian block)."""
    return profile_document(w).to_msgpack()


def zelvic_router(w: Workload):
    """A zelvic Router for the workload, built through its MessagePack form."""
    return router_for(profile_document(w).to_profile(validate=False))


class Scoring:
    """The scorer's arithmetic in NumPy float32: cost, normalised cost, lambda, score."""

    def __init__(self, w: Workload):
        cost = (w.input_costs + w.output_costs) * np.float32(0.5)
        low, high = cost.min(), cost.max()
        span = np.float32(high - low)
        self.normalized = (cost - low) / span if span > 0 else np.zeros_like(cost)
        self.errors_by_cluster = np.ascontiguousarray(w.error_rates.T)  # k x n_models
        self.lam = np.float32(
            np.float32(LAMBDA_MAX - LAMBDA_MIN) * np.float32(COST_BIAS) + np.float32(LAMBDA_MIN)
        )
        self.keep = 1 + MAX_ALTERNATIVES

    def order(self, cluster: int) -> np.ndarray:
        scores = self.errors_by_cluster[cluster] + self.lam * self.normalized
        return np.argsort(scores, kind="stable")[: self.keep]

    def orders(self, clusters: np.ndarray) -> np.ndarray:
        scores = self.errors_by_cluster[clusters] + self.lam * self.normalized
        return np.argsort(scores, axis=1, kind="stable")[:, : self.keep]


# ==== The implementations. Each offers route(x) -> (cluster, distance, order) for one
# embedding and route_batch(rows) -> (clusters, distances, orders) for many.


class ZelvicImpl:
    """The router's own methods, called as a user would: the default cost bias is COST_BIAS."""

    name = "zelvic"

    def __init__(self, w: Workload):
        self.router = zelvic_router(w)
        self.index = {model_id: i for i, model_id in enumerate(w.model_ids)}
        self.route = self.router.route
        self.route_batch = self.router.route_batch

    def as_arrays(self, responses):
        """Plain arrays from route results, for the checks (not timed)."""
        clusters = np.array([r.cluster_id for r in responses])
        distances = np.array([r.cluster_distance for r in responses])
        orders = [[self.index[m] for m in [r.selected_model, *r.alternatives]] for r in responses]
        return clusters, distances, np.array(orders)


class NumpyImpl:
    """Vectorised distances and argmin, vectorised scoring and a stable argsort."""

    name = "NumPy"

    def __init__(self, w: Workload):
        self.centres = w.centres
        self.centre_norms = np.einsum("ij,ij->i", w.centres, w.centres)
        self.scoring = Scoring(w)

    def route(self, x):
        diff = self.centres - x
        squared = np.einsum("ij,ij->i", diff, diff)
        cluster = int(squared.argmin())
        return cluster, float(np.sqrt(squared[cluster])), self.scoring.order(cluster)

    def route_batch(self, rows):
        # |x|² - 2 x·c + |c|²: one matrix product instead of a k x n x d temporary.
        squared = self.centre_norms - 2.0 * (rows @ self.centres.T)
        squared += np.einsum("ij,ij->i", rows, rows)[:, None]
        clusters = squared.argmin(axis=1)
        picked = squared[np.arange(len(rows)), clusters]
        return clusters, np.sqrt(np.maximum(picked, 0)), self.scoring.orders(clusters)


class SklearnImpl:
    """KMeans.predict on the profile's centres, then NumPy scoring."""

    name = "sklearn"

    def __init__(self, w: Workload):
        import warnings

        from sklearn.cluster import KMeans

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model = KMeans(n_clusters=w.k, init=w.centres, n_init=1, max_iter=1).fit(w.centres)
        model.cluster_centers_ = w.centres.copy()  # exactly the profile's centres
        self.model = model
        self.centres = w.centres
        self.scoring = Scoring(w)

    def route(self, x):
        cluster = int(self.model.predict(x[None, :])[0])
        diff = self.centres[cluster] - x
        return cluster, float(np.sqrt(diff @ diff)), self.scoring.order(cluster)

    def route_batch(self, rows):
        clusters = self.model.predict(rows)
        diff = self.centres[clusters] - rows
        distances = np.sqrt(np.einsum("ij,ij->i", diff, diff))
        return clusters, distances, self.scoring.orders(clusters)


class FaissImpl:
    """IndexFlatL2 search for the nearest centre (float32 only), then NumPy scoring."""

    def __init__(self, w: Workload, threads: int | None):
        import faiss

        self.faiss = faiss
        self.threads = threads if threads is not None else default_faiss_threads()
        self.name = "FAISS 1T" if threads == 1 else "FAISS default"
        self.index = faiss.IndexFlatL2(w.d)
        self.index.add(w.centres)
        self.scoring = Scoring(w)

    def _search(self, rows):
        self.faiss.omp_set_num_threads(self.threads)
        return self.index.search(rows, 1)

    def route(self, x):
        squared, found = self._search(x[None, :])
        cluster = int(found[0, 0])
        return cluster, float(np.sqrt(max(squared[0, 0], 0))), self.scoring.order(cluster)

    def route_batch(self, rows):
        squared, found = self._search(rows)
        clusters = found[:, 0]
        distances = np.sqrt(np.maximum(squared[:, 0], 0))
        return clusters, distances, self.scoring.orders(clusters)


_FAISS_DEFAULT_THREADS: list[int] = []


def default_faiss_threads() -> int:
    """FAISS's own thread count, as it was on import (before any benchmark changed it)."""
    if not _FAISS_DEFAULT_THREADS:
        import faiss

        _FAISS_DEFAULT_THREADS.append(faiss.omp_get_max_threads())
    return _FAISS_DEFAULT_THREADS[0]
