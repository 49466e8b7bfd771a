"""Refitting a profile's error rates from all the graded evidence there is, and the proof a
refit must give before it replaces the profile in service.

Evidence is counted per (fold, cluster, model): summed errors (1 - score) and how many graded
answers they came from. Three kinds add up, each at its real count:
- the profile's own training prompts, from its estimates sidecar (each prompt is held out in
  exactly one fold there, so the folds' held-out sums are the training evidence, split);
- graded prompts from the store (every model they were graded for), placed in the cluster
  routing puts their embedding in;
- outcomes of routed decisions (the answering model only), in the decision's cluster, when the
  decision was made with the same clusters.
The rates are the toolkit's shrinkage over the summed evidence (`shrunk_rates`); the folds give
the refitted profile a sidecar of its own. That sidecar also keeps the original training
evidence apart (`training_evidence`): the next refit starts from it and takes the store's graded
prompts and outcomes afresh, so nothing is counted twice however often a profile is refitted.
A model the sidecar marks unknown (its rates a prior, as `zelvic init` writes them) keeps its
rates and the mark until evidence for it arrives; from then on its rates are the evidence's,
like any other model's.

A share of the graded prompts is kept aside for ever (chosen by a hash of the prompt's id, so
every refit keeps the same ones aside): neither the profile nor its refit was fitted on them,
so their AIQ on those prompts compares the two fairly. A paired bootstrap over the held-out
prompts gives the standard errors; a refit whose AIQ is lower than the profile's by more than
the standard error of the difference is refused.
"""

from __future__ import annotations

import hashlib
import json
from dataclasses import dataclass, field, replace
from typing import Any

import numpy as np

from zelvic.profiles import ProfileDocument, clusters_digest, profile_digest
from zelvic.routing import ProfileRouter
from zelvic.store.records import GradedPrompt, OutcomeEvidence
from zelvic.toolkit.curves import aiq
from zelvic.toolkit.data import CandidateModel
from zelvic.toolkit.estimates import (
    FOLDS,
    CrossFitted,
    fit_estimates,
)
from zelvic.toolkit.evaluate import price_range
from zelvic.toolkit.frontier import route_frontier
from zelvic.toolkit.train import (
    DEFAULT_SHRINKAGE,
    MIN_PROMPTS_PER_CLUSTER,
    TrainingSettings,
    shrunk_rates,
    train,
)

DEFAULT_HOLDOUT = 0.2
MIN_HOLDOUT = 30  # held-out graded prompts below which no comparison is trusted
BOOTSTRAP_ROUNDS = 200
# A refit lower than the profile by more than this many standard errors of the difference is
# refused (0: any drop at all on the held-out graded prompts is refused).
DEFAULT_TOLERANCE = 1.0


def unit_hash(key: str, salt: str) -> float:
    """A number in [0, 1) fixed by `key`: the same prompt lands on the same side every time."""
    digest = hashlib.sha256(f"{salt}:{key}".encode()).digest()
    return int.from_bytes(digest[:8]) / 2**64


def held_out(prompt_id: int, share: float) -> bool:
    return unit_hash(str(prompt_id), "holdout") < share


def fold_of(key: str) -> int:
    return int(unit_hash(key, "fold") * FOLDS)


@dataclass
class Evidence:
    """Summed errors and counts of graded answers, folds x clusters x models."""

    sums: np.ndarray
    counts: np.ndarray

    @classmethod
    def empty(cls, clusters: int, models: int) -> Evidence:
        shape = (FOLDS, clusters, models)
        return cls(np.zeros(shape), np.zeros(shape))

    def add(self, fold: int, cluster: int, model: int, error: float) -> None:
        self.sums[fold, cluster, model] += error
        self.counts[fold, cluster, model] += 1

    def to_dict(self) -> dict[str, Any]:
        return {"errors": self.sums.tolist(), "counts": self.counts.tolist()}

    @classmethod
    def from_dict(cls, doc: Any, document: ProfileDocument) -> Evidence:
        shape = (FOLDS, document.n_clusters, len(document.models))
        try:
            evidence = cls(
                np.array(doc["errors"], dtype=np.float64), np.array(doc["counts"], np.float64)
            )
        except (KeyError, TypeError, ValueError) as error:
            raise ValueError(f"malformed training evidence ({error!r})") from None
        if evidence.sums.shape != shape or evidence.counts.shape != shape:
            raise ValueError(f"the training evidence must hold {shape} arrays")
        return evidence

    def __add__(self, other: Evidence) -> Evidence:
        return Evidence(self.sums + other.sums, self.counts + other.counts)

    def cells(self) -> np.ndarray:
        """Counts per cluster and model, over all folds."""
        return self.counts.sum(axis=0)

    def rates(self, shrinkage: float, fallback: np.ndarray) -> np.ndarray:
        """Clusters x models rates; `fallback` is the overall rate of a model without evidence."""
        return fallback_rates(self.sums.sum(axis=0), self.counts.sum(axis=0), shrinkage, fallback)

    def cross_fitted(
        self,
        document: ProfileDocument,
        shrinkage: float,
        fallback: np.ndarray,
        unknown: tuple[str, ...] = (),
    ) -> CrossFitted:
        """The sidecar of a profile fitted on this evidence: each fold's rates from the others
        (`fallback` for a model with no evidence outside the fold)."""
        total_sums, total_counts = self.sums.sum(axis=0), self.counts.sum(axis=0)
        rates = np.stack(
            [
                fallback_rates(
                    total_sums - self.sums[f], total_counts - self.counts[f], shrinkage, fallback
                )
                for f in range(FOLDS)
            ]
        ).astype(np.float32)
        return CrossFitted(
            tuple(document.model_ids),
            profile_digest(document),
            rates,
            self.sums.copy(),
            self.counts.astype(np.int64),
            unknown,
        )


def fallback_rates(
    sums: np.ndarray, counts: np.ndarray, shrinkage: float, fallback: np.ndarray
) -> np.ndarray:
    """`shrunk_rates` toward each model's overall rate over its evidence, or toward `fallback`
    for a model without any (every cell of it is then exactly the fallback)."""
    total = counts.sum(axis=0)
    overall = np.where(total > 0, sums.sum(axis=0) / np.maximum(total, 1), fallback)
    return shrunk_rates(sums, counts, shrinkage, overall=overall)


def training_evidence(estimates: CrossFitted, document: ProfileDocument) -> Evidence:
    """The evidence of the prompts a profile was trained on, from its sidecar's folds."""
    if list(estimates.model_ids) != document.model_ids or estimates.folds != FOLDS:
        raise ValueError("the estimates sidecar does not match the profile's models and folds")
    return Evidence(estimates.errors.astype(np.float64), estimates.counts.astype(np.float64))


def base_evidence(path: str, estimates: CrossFitted, document: ProfileDocument) -> Evidence:
    """What a refit of the profile whose sidecar is at `path` starts from: the training evidence
    a refit kept apart there, else (a trained profile's sidecar) the sidecar's own folds."""
    with open(path, encoding="utf-8") as stream:
        doc = json.load(stream)
    if isinstance(doc, dict) and "training_evidence" in doc:
        try:
            return Evidence.from_dict(doc["training_evidence"], document)
        except ValueError as error:
            raise ValueError(f"{path}: {error}") from None
    return training_evidence(estimates, document)


@dataclass
class GradedSplit:
    """Graded prompts usable with a profile, split into those fitted on and those kept aside."""

    fit: list[GradedPrompt]
    held: list[GradedPrompt]
    unusable: int  # another encoder or dimension


def split_graded(
    prompts: list[GradedPrompt], document: ProfileDocument, share: float
) -> GradedSplit:
    usable = [
        p
        for p in prompts
        if (not document.embedding_model or p.embedding_model == document.embedding_model)
        and p.embedding.shape == (document.dim,)
    ]
    held = [p for p in usable if held_out(p.id, share)]
    fit = [p for p in usable if not held_out(p.id, share)]
    return GradedSplit(fit, held, len(prompts) - len(usable))


def graded_evidence(router: ProfileRouter, prompts: list[GradedPrompt]) -> Evidence:
    document = router.document
    index = {m: j for j, m in enumerate(document.model_ids)}
    evidence = Evidence.empty(document.n_clusters, len(index))
    if not prompts:
        return evidence
    clusters = router.clusters(np.stack([p.embedding for p in prompts]))
    for prompt, cluster in zip(prompts, clusters, strict=True):
        fold = fold_of(f"graded:{prompt.id}")
        for model, grade in prompt.grades.items():
            if model in index:
                evidence.add(fold, int(cluster), index[model], 1.0 - grade.score)
    return evidence


def outcome_evidence(document: ProfileDocument, outcomes: list[OutcomeEvidence]) -> Evidence:
    """Outcomes of decisions made with the profile's clusters, for the models it has."""
    index = {m: j for j, m in enumerate(document.model_ids)}
    evidence = Evidence.empty(document.n_clusters, len(index))
    digest = clusters_digest(document)
    for outcome in outcomes:
        if (
            outcome.clusters_digest == digest
            and outcome.model in index
            and 0 <= outcome.cluster_id < document.n_clusters
        ):
            fold = fold_of(f"decision:{outcome.decision_id}")
            evidence.add(fold, outcome.cluster_id, index[outcome.model], 1.0 - outcome.score)
    return evidence


def graded_matrix(
    prompts: list[GradedPrompt], model_ids: list[str]
) -> tuple[np.ndarray, np.ndarray]:
    """Embeddings and prompts x models scores of the prompts graded for every model."""
    complete = [p for p in prompts if all(m in p.grades for m in model_ids)]
    if not complete:
        return np.zeros((0, 0), np.float32), np.zeros((0, len(model_ids)))
    embeddings = np.stack([p.embedding for p in complete])
    scores = np.array([[p.grades[m].score for m in model_ids] for p in complete])
    return embeddings, scores


# ==== Comparing the profile with its refit


@dataclass(frozen=True)
class Comparison:
    held_out: int
    old_aiq: float
    new_aiq: float
    old_se: float
    new_se: float
    difference_se: float
    tolerance: float = 1.0  # in standard errors of the difference

    @property
    def accepted(self) -> bool:
        return self.new_aiq >= self.old_aiq - self.tolerance * self.difference_se


def frontier_choices(router: ProfileRouter, embeddings: np.ndarray) -> np.ndarray:
    """The model chosen for each row at each of the router's operating points."""
    return route_frontier(router, router.prepare(embeddings)).choices


def compare(
    old: ProfileRouter,
    new: ProfileRouter,
    embeddings: np.ndarray,
    scores: np.ndarray,
    seed: int = 0,
    rounds: int = BOOTSTRAP_ROUNDS,
) -> Comparison:
    """Both routers' AIQ on the same graded prompts (their exact frontiers, the single models'
    price range), with bootstrap standard errors that resample the prompts for both at once."""
    prices = old.document.prices
    low, high = price_range(prices)
    rows = np.arange(len(scores))
    chosen = [frontier_choices(router, embeddings) for router in (old, new)]
    quality = [scores[rows, c] for c in chosen]  # points x prompts
    cost = [prices[c] for c in chosen]

    def both(weights: np.ndarray) -> tuple[float, float]:
        w = weights / weights.sum()
        old_aiq, new_aiq = (
            aiq(c @ w, q @ w, low, high) for c, q in zip(cost, quality, strict=True)
        )
        return old_aiq, new_aiq

    point = both(np.ones(len(scores)))
    rng = np.random.default_rng(seed)
    draws = np.array(
        [both(rng.multinomial(len(scores), np.full(len(scores), 1 / len(scores))).astype(float))
         for _ in range(rounds)]
    )  # fmt: skip
    return Comparison(
        held_out=len(scores),
        old_aiq=point[0],
        new_aiq=point[1],
        old_se=float(draws[:, 0].std(ddof=1)),
        new_se=float(draws[:, 1].std(ddof=1)),
        difference_se=float((draws[:, 1] - draws[:, 0]).std(ddof=1)),
    )


# ==== The refit


@dataclass
class Refit:
    document: ProfileDocument
    estimates: CrossFitted
    base: Evidence  # what the next refit of this one starts from, besides the store
    comparison: Comparison | None
    decision: str  # why it may or may not be promoted
    reclustered: bool
    report: dict[str, Any] = field(default_factory=dict)

    def save_sidecar(self, path: str) -> None:
        """The refit's estimates, with the training evidence it started from kept apart."""
        with open(path, "w", encoding="utf-8") as stream:
            json.dump(
                {**self.estimates.to_dict(), "training_evidence": self.base.to_dict()}, stream
            )
            stream.write("\n")

    @property
    def promotable(self) -> bool:
        return self.comparison is not None and self.comparison.accepted


def candidate_models(document: ProfileDocument) -> list[CandidateModel]:
    return [
        CandidateModel(
            m.provider,
            m.model_name,
            m.cost_per_1m_input_tokens,
            m.cost_per_1m_output_tokens,
            m.model_id,
        )
        for m in document.models
    ]


def refit(
    document: ProfileDocument,
    estimates: CrossFitted,
    graded: list[GradedPrompt],
    outcomes: list[OutcomeEvidence],
    *,
    shrinkage: float = DEFAULT_SHRINKAGE,
    holdout: float = DEFAULT_HOLDOUT,
    recluster: int | None = None,
    seed: int = 0,
    base: Evidence | None = None,
    tolerance: float = DEFAULT_TOLERANCE,
) -> Refit:
    """The profile refitted on all its evidence (or re-clustered from the graded prompts, when
    `recluster` asks for that many clusters and there are enough), compared with the profile
    on the held-out graded prompts. `base` is the training evidence to start from (by default
    the sidecar's folds: see `base_evidence`)."""
    if not tolerance >= 0.0:
        raise ValueError(f"the tolerance must be a non-negative number, got {tolerance}")
    if not 0.0 < holdout < 1.0:
        raise ValueError(f"the held-out share must be between 0 and 1, got {holdout}")
    router = ProfileRouter(document.to_profile())
    split = split_graded(graded, document, holdout)
    training = training_evidence(estimates, document) if base is None else base
    from_graded = graded_evidence(router, split.fit)
    from_outcomes = outcome_evidence(document, outcomes)
    ids = document.model_ids
    fit_embeddings, fit_scores = graded_matrix(split.fit, ids)
    reclustered = recluster is not None
    if reclustered:
        assert recluster is not None
        needed = recluster * MIN_PROMPTS_PER_CLUSTER
        if len(fit_scores) < needed:
            raise ValueError(
                f"re-clustering into {recluster} clusters needs {needed} prompts graded for "
                f"every model outside the held-out share; the store has {len(fit_scores)}"
            )
        settings = TrainingSettings(
            n_clusters=recluster,
            dtype=document.dtype,
            normalization=document.clustering.normalization_strategy,
            shrinkage=shrinkage,
            embedding_model=document.embedding_model,
            routing=document.routing,
            random_state=seed,
        )
        trained = train(fit_embeddings, fit_scores, candidate_models(document), settings)
        new_document = ProfileDocument.of(trained.profile)
        new_estimates = fit_estimates(
            new_document, trained.labels, 1.0 - fit_scores, shrinkage, seed
        )
        # Its training prompts are the store's: the next refit takes them from there.
        next_base = Evidence.empty(new_document.n_clusters, len(ids))
    else:
        evidence = training + from_graded + from_outcomes
        unknown = still_unknown(evidence, estimates, ids)
        # Without evidence outside a fold, a model's rate there is its mean rate so far (the
        # prior itself for a model still unknown).
        fallback = document.error_rates.astype(np.float64).mean(axis=0)
        rates = evidence.rates(shrinkage, fallback)
        new_document = document.replace(
            models=tuple(m.with_rates(rates[:, j].tolist()) for j, m in enumerate(document.models))
        )
        new_estimates = evidence.cross_fitted(new_document, shrinkage, fallback, unknown)
        next_base = training
    held_embeddings, held_scores = graded_matrix(split.held, ids)
    comparison = None
    if len(held_scores) < MIN_HOLDOUT:
        decision = (
            f"refused: {len(held_scores)} held-out graded prompts, at least {MIN_HOLDOUT} are "
            f"needed to compare the profiles"
        )
    else:
        comparison = replace(
            compare(
                router, ProfileRouter(new_document.to_profile()), held_embeddings, held_scores, seed
            ),
            tolerance=tolerance,
        )
        change = comparison.new_aiq - comparison.old_aiq
        verdict = "promoted" if comparison.accepted else "refused"
        allowed = tolerance * comparison.difference_se
        relation = "within" if -change <= allowed else "beyond"
        decision = (
            f"{verdict}: AIQ {change:+.4f} on {comparison.held_out} held-out graded prompts, "
            f"{relation} the drop allowed ({tolerance:g} x its standard error "
            f"{comparison.difference_se:.4f})"
        )
    result = Refit(new_document, new_estimates, next_base, comparison, decision, reclustered)
    result.report = refit_report(
        document, new_document, training, from_graded, from_outcomes, split, result
    )
    return result


def still_unknown(evidence: Evidence, estimates: CrossFitted, ids: list[str]) -> tuple[str, ...]:
    """The models without any evidence, which keep their rates: only those marked unknown (a
    prior) may lack it; any other model without evidence has rates nobody can vouch for."""
    counts = evidence.cells().sum(axis=0)
    missing = [m for j, m in enumerate(ids) if counts[j] == 0]
    strangers = [m for m in missing if m not in estimates.unknown]
    if strangers:
        raise ValueError(f"no evidence at all for {', '.join(strangers)}")
    return tuple(missing)


def refit_report(
    old: ProfileDocument,
    new: ProfileDocument,
    training: Evidence,
    graded: Evidence,
    outcomes: Evidence,
    split: GradedSplit,
    result: Refit,
) -> dict[str, Any]:
    report: dict[str, Any] = {
        "graded_prompts": {
            "fitted": len(split.fit),
            "held_out": len(split.held),
            "unusable": split.unusable,
        },
        "outcomes_used": int(outcomes.cells().sum()),
        "unknown_models": list(result.estimates.unknown),
        "reclustered": result.reclustered,
        "decision": result.decision,
    }
    if result.comparison is not None:
        c = result.comparison
        report["aiq"] = {
            "held_out": c.held_out,
            "old": c.old_aiq,
            "old_se": c.old_se,
            "new": c.new_aiq,
            "new_se": c.new_se,
            "difference_se": c.difference_se,
        }
    if result.reclustered:
        return report
    old_rates, new_rates = old.error_rates, new.error_rates
    counts = [e.cells() for e in (training, graded, outcomes)]
    report["cells"] = [
        {
            "cluster": c,
            "model": model,
            "training": int(counts[0][c, j]),
            "graded": int(counts[1][c, j]),
            "outcomes": int(counts[2][c, j]),
            "old_rate": float(old_rates[c, j]),
            "new_rate": float(new_rates[c, j]),
        }
        for c in range(old.n_clusters)
        for j, model in enumerate(old.model_ids)
    ]
    return report
