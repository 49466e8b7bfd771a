"""Expected quality for new prompts, and the cross-fitted error rates kept beside a profile.

A cluster's chosen model is the one whose error rate was estimated lowest, so the profile's own
rate of that model is optimistic for new prompts (the winner's curse): it is low partly by the
chance of the very prompts that made it. Training therefore also deals its prompts into `FOLDS`
folds, evenly within every cluster, and estimates every rate once per fold from the other
folds, with the same shrinkage. That measures the optimism: at a cost bias each fold's rates
choose a model per cluster with the scorer's own arithmetic, and the fold's own prompts, which
took no part in that choice, show how much more often the chosen model errs than the rates that
chose it promised. A cluster's expected error is the profile's rate of the model the profile
chooses plus that optimism, averaged over the folds' held-out prompts.

Why not simply the held-out errors of each fold's choice? Those describe routers trained on
four fifths of the data, whose choices differ from the profile's in about one cluster in ten
near the budgets that matter; on the shared data that made them as optimistic as the in-sample
rates (docs/evaluation.md). Correcting the profile's own choice keeps the choice the router
really makes and measures only the selection's optimism out of fold.

The rates live in a sidecar file beside the profile (`P.json` or `P.msgpack`: `P.estimates.json`),
so the profile formats stay as they are; the sidecar names the profile it belongs to by a digest
of its centres and models and is ignored, with a message, once the profile has changed.

Three estimates of quality exist, and every figure says which one it is: `Graded` (a graded
sample's own scores), `OutOfFold` (the sidecar) and `InSample` (the profile's rates, optimistic).

A sidecar may also name models whose rates are a prior that no graded answer has informed yet
(`unknown_models`: every model of a profile `zelvic init` made, until refits bring grades). Their
rates say nothing about quality, so `OutOfFold` gives no quality (NaN) where they are chosen.
"""

from __future__ import annotations

import json
import os
from dataclasses import dataclass
from typing import Any, Protocol

import numpy as np

from zelvic.profiles import ProfileDocument, profile_digest
from zelvic.toolkit.scorer import F32, Scorer
from zelvic.toolkit.train import shrunk_error_rates

FOLDS = 5
KIND = "zelvic cross-fitted error rates"
VERSION = 1


# ==== The cross-fitted rates


def estimates_path(profile_path: str | os.PathLike[str]) -> str:
    """Where the estimates of a profile file live: its name with `.estimates.json`."""
    return os.path.splitext(os.fspath(profile_path))[0] + ".estimates.json"


def assign_folds(labels: np.ndarray, folds: int, seed: int) -> np.ndarray:
    """A fold for every prompt: shuffled within each cluster, then dealt out in turn, so every
    cluster is spread evenly over the folds."""
    labels = np.asarray(labels, dtype=np.int64)
    order = np.random.default_rng(seed).permutation(len(labels))
    order = order[np.argsort(labels[order], kind="stable")]
    sorted_labels = labels[order]
    first = np.searchsorted(sorted_labels, sorted_labels, side="left")
    fold = np.empty(len(labels), dtype=np.int64)
    fold[order] = (np.arange(len(labels)) - first) % folds
    return fold


@dataclass(frozen=True)
class CrossFitted:
    """Per fold f: `rates[f]` (clusters x models) estimated without the fold's prompts, and the
    sum of the fold's own errors `errors[f]` over its `counts[f]` prompts. `unknown`: the
    models whose rates are a prior with no graded evidence behind them."""

    model_ids: tuple[str, ...]
    profile: str
    rates: np.ndarray
    errors: np.ndarray
    counts: np.ndarray
    unknown: tuple[str, ...] = ()

    @property
    def folds(self) -> int:
        return int(self.rates.shape[0])

    def optimism(self, scorer: Scorer, bias: float) -> np.ndarray:
        """Per cluster, how much more often each fold's choice at `bias` erred on the fold's own
        prompts than the fold's rates said, over all held-out prompts (0 without any)."""
        chosen = scorer.choices(self.rates, bias)
        fold, cluster = np.indices(chosen.shape)
        counts = self.counts[fold, cluster, chosen]
        excess = self.errors[fold, cluster, chosen] - counts * self.rates[fold, cluster, chosen]
        total = counts.sum(axis=0)
        return np.where(total > 0, excess.sum(axis=0) / np.maximum(total, 1), 0.0)

    def with_model(
        self, document: ProfileDocument, labels: np.ndarray, errors: np.ndarray, shrinkage: float
    ) -> CrossFitted:
        """The estimates once `document`'s last model, graded on prompts in clusters `labels`
        with `errors`, has been added. Its prompts are folded like the training prompts."""
        folded = cross_fit(labels, errors, self.rates.shape[1], shrinkage, self.folds)
        rates, sums, counts = (
            np.concatenate([old, new], axis=2) for old, new in zip(self.arrays, folded, strict=True)
        )
        ids = tuple(document.model_ids)
        return CrossFitted(ids, profile_digest(document), rates, sums, counts, self.unknown)

    def without_model(self, document: ProfileDocument, model_id: str) -> CrossFitted:
        keep = [j for j, m in enumerate(self.model_ids) if m != model_id]
        rates, sums, counts = (array[:, :, keep] for array in self.arrays)
        unknown = tuple(m for m in self.unknown if m != model_id)
        ids = tuple(document.model_ids)
        return CrossFitted(ids, profile_digest(document), rates, sums, counts, unknown)

    @property
    def arrays(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        return self.rates, self.errors, self.counts

    def to_dict(self) -> dict[str, Any]:
        return {
            "kind": KIND,
            "version": VERSION,
            "profile_digest": self.profile,
            "models": list(self.model_ids),
            "unknown_models": list(self.unknown),
            "folds": [
                {"rates": r.tolist(), "errors": e.tolist(), "counts": c.tolist()}
                for r, e, c in zip(*self.arrays, strict=True)
            ],
        }

    def save(self, path: str | os.PathLike[str]) -> None:
        with open(path, "w", encoding="utf-8") as stream:
            json.dump(self.to_dict(), stream)
            stream.write("\n")

    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> CrossFitted:
        with open(path, encoding="utf-8") as stream:
            return cls.parse(stream.read(), os.fspath(path))

    @classmethod
    def parse(cls, text: str, where: str) -> CrossFitted:
        """The estimates in a sidecar's text; errors name it as `where`."""
        try:
            doc = json.loads(text)
        except json.JSONDecodeError as error:
            raise ValueError(f"{where}: not JSON ({error})") from None
        if not isinstance(doc, dict) or doc.get("kind") != KIND:
            raise ValueError(f"{where}: not a file of {KIND}")
        if doc.get("version") != VERSION:
            raise ValueError(f"{where}: version {doc.get('version')!r}, expected {VERSION}")
        try:
            models = tuple(str(m) for m in doc["models"])
            folds = doc["folds"]
            arrays = [
                np.array([fold[key] for fold in folds], dtype=dtype)
                for key, dtype in (("rates", F32), ("errors", np.float64), ("counts", np.int64))
            ]
            digest = str(doc["profile_digest"])
            unknown = tuple(str(m) for m in doc.get("unknown_models", ()))
        except (KeyError, TypeError, ValueError) as error:
            raise ValueError(f"{where}: malformed estimates ({error!r})") from None
        shape = arrays[0].shape
        if len(shape) != 3 or shape[2] != len(models) or any(a.shape != shape for a in arrays):
            raise ValueError(f"{where}: 'folds' must hold folds x clusters x models arrays")
        strangers = sorted(set(unknown) - set(models))
        if strangers:
            raise ValueError(f"{where}: 'unknown_models' names models it lacks: {strangers}")
        rates, sums, counts = arrays
        return cls(models, digest, rates, sums, counts, unknown)


def cross_fit(
    labels: np.ndarray,
    errors: np.ndarray,
    n_clusters: int,
    shrinkage: float,
    folds: int = FOLDS,
    seed: int = 0,
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(rates, held-out error sums, held-out counts), each folds x clusters x models, from
    prompts in clusters `labels` with `errors` (prompts x models)."""
    labels = np.asarray(labels, dtype=np.int64)
    errors = np.asarray(errors, dtype=np.float64)
    if errors.ndim == 1:
        errors = errors[:, np.newaxis]
    if len(labels) < folds:
        raise ValueError(f"cross-fitting over {folds} folds needs at least {folds} prompts")
    fold_of = assign_folds(labels, folds, seed)
    shape = (folds, n_clusters, errors.shape[1])
    rates, sums, counts = np.empty(shape, F32), np.zeros(shape), np.zeros(shape, np.int64)
    for f in range(folds):
        held = fold_of == f
        rates[f] = shrunk_error_rates(labels[~held], errors[~held], n_clusters, shrinkage)
        np.add.at(sums[f], labels[held], errors[held])
        counts[f] += np.bincount(labels[held], minlength=n_clusters)[:, np.newaxis]
    return rates, sums, counts


def fit_estimates(
    document: ProfileDocument,
    labels: np.ndarray,
    errors: np.ndarray,
    shrinkage: float,
    seed: int = 0,
) -> CrossFitted:
    """The cross-fitted estimates of a profile trained on prompts in clusters `labels`."""
    arrays = cross_fit(labels, errors, document.n_clusters, shrinkage, FOLDS, seed)
    return CrossFitted(tuple(document.model_ids), profile_digest(document), *arrays)


def estimates_for(
    profile_path: str | os.PathLike[str], document: ProfileDocument
) -> tuple[CrossFitted | None, str]:
    """The estimates beside a profile file if they belong to it, else None; and why not."""
    path = estimates_path(profile_path)
    if not os.path.exists(path):
        return None, f"no {path}"
    estimates = CrossFitted.load(path)
    if estimates.profile != profile_digest(document):
        return None, f"{path} belongs to another version of the profile"
    return estimates, ""


# ==== Estimates of a routed sample's quality


class QualityEstimate(Protocol):
    @property
    def description(self) -> str: ...

    def quality(self, bias: float, chosen: np.ndarray, clusters: np.ndarray) -> float:
        """Mean expected quality of rows in `clusters` routed to models `chosen` at `bias`."""
        ...


@dataclass(frozen=True)
class InSample:
    rates: np.ndarray  # clusters x models: the profile's own
    description: str = "in-sample: the profile's own error rates, optimistic for new prompts"

    def quality(self, bias: float, chosen: np.ndarray, clusters: np.ndarray) -> float:
        return float(np.mean(1.0 - self.rates[clusters, chosen].astype(np.float64)))


@dataclass(frozen=True)
class Graded:
    scores: np.ndarray  # rows x models
    description: str = "measured: the chosen models' grades on the graded sample"

    def quality(self, bias: float, chosen: np.ndarray, clusters: np.ndarray) -> float:
        return float(np.mean(self.scores[np.arange(len(chosen)), chosen]))


@dataclass(frozen=True)
class OutOfFold:
    estimates: CrossFitted
    scorer: Scorer
    rates: np.ndarray  # the profile's own, clusters x models
    description: str
    unknown: np.ndarray  # per model: its rates are a prior, no evidence

    @classmethod
    def of(cls, estimates: CrossFitted, document: ProfileDocument, source: str) -> OutOfFold:
        description = (
            f"cross-fitted: the profile's rates corrected by their out-of-fold optimism "
            f"({estimates.folds} folds, {source})"
        )
        if estimates.unknown:
            description += (
                f"; unknown where it routes to {', '.join(estimates.unknown)}: no graded "
                "evidence yet, their rates are zelvic init's prior (grade prompts and refit)"
            )
        unknown = np.array([m in estimates.unknown for m in document.model_ids], dtype=bool)
        return cls(estimates, Scorer.of(document), document.error_rates, description, unknown)

    def quality(self, bias: float, chosen: np.ndarray, clusters: np.ndarray) -> float:
        if self.unknown[chosen].any():
            return float("nan")  # no evidence: no figure rather than the prior's
        optimism = self.estimates.optimism(self.scorer, bias)[clusters]
        errors = np.clip(self.rates[clusters, chosen] + optimism, 0.0, 1.0)
        return float(np.mean(1.0 - errors))
