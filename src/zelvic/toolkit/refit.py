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
so their AIQ on those prompts compares the two fairly. A held-out prompt need not be graded for
every model of the profile: one graded for at least two of them is compared on those, both
profiles routing it with its graded models as the allowed ones (as a client whose `models`
leaves the others out is routed), so prompts are compared in sets of the same graded models.
The AIQ compared is the mean of the sets' AIQs weighted by their prompts; a paired bootstrap
that resamples each set's prompts for both profiles at once gives the standard errors, and a
refit whose AIQ is lower than the profile's by more than `tolerance` standard errors of the
difference is refused.
"""

from __future__ import annotations

import hashlib
import json
from collections.abc import Sequence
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


@dataclass(frozen=True)
class Starting:
    """A profile ready to refit: its document, its sidecar's estimates, and the training
    evidence a refit starts from."""

    document: ProfileDocument
    estimates: CrossFitted
    base: Evidence


def starting_point(document: ProfileDocument, sidecar: str | None, where: str) -> Starting:
    """The profile with its estimates sidecar's text (`where` names it in errors). The base is
    the training evidence a refit kept apart there, else (a trained profile's sidecar) the
    sidecar's own folds."""
    if sidecar is None:
        raise ValueError(
            f"{where}: a refit needs the profile's training evidence, its estimates sidecar "
            "(zelvic train and zelvic init write it)"
        )
    estimates = CrossFitted.parse(sidecar, where)
    if estimates.profile != profile_digest(document):
        raise ValueError(f"{where} belongs to another version of the profile")
    doc = json.loads(sidecar)
    if "training_evidence" in doc:
        try:
            base = Evidence.from_dict(doc["training_evidence"], document)
        except ValueError as error:
            raise ValueError(f"{where}: {error}") from None
    else:
        base = training_evidence(estimates, document)
    return Starting(document, estimates, base)


@dataclass
class GradedSplit:
    """The graded prompts as a refit of one profile takes them: fitted on, held out (and then
    compared, when graded for at least two of the profile's models), or left out, and why."""

    fit: list[GradedPrompt]
    compared: list[GradedPrompt]  # held out, graded for two or more of the profile's models
    held_one_model: int  # held out, graded for only one of them: nothing to compare
    other_encoders: dict[str, int]  # prompts embedded by another encoder, by encoder
    other_dimension: int  # the profile's encoder, another dimension
    no_profile_model: int  # graded only for models the profile lacks

    @property
    def held_out(self) -> int:
        return len(self.compared) + self.held_one_model

    @property
    def another_encoder(self) -> int:
        return sum(self.other_encoders.values())

    @property
    def stored(self) -> int:
        left_out = self.another_encoder + self.other_dimension + self.no_profile_model
        return len(self.fit) + self.held_out + left_out


def split_graded(
    prompts: list[GradedPrompt], document: ProfileDocument, share: float
) -> GradedSplit:
    split = GradedSplit([], [], 0, {}, 0, 0)
    models = set(document.model_ids)
    for prompt in prompts:
        if document.embedding_model and prompt.embedding_model != document.embedding_model:
            encoder = prompt.embedding_model
            split.other_encoders[encoder] = split.other_encoders.get(encoder, 0) + 1
        elif prompt.embedding.shape != (document.dim,):
            split.other_dimension += 1
        elif not (graded := len(models & prompt.grades.keys())):
            split.no_profile_model += 1
        elif not held_out(prompt.id, share):
            split.fit.append(prompt)
        elif graded >= 2:
            split.compared.append(prompt)
        else:
            split.held_one_model += 1
    return split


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
class HeldOutSet:
    """Held-out prompts graded for the same models of the profile (in profile order):
    embeddings and prompts x models scores."""

    models: tuple[str, ...]
    embeddings: np.ndarray
    scores: np.ndarray


def held_out_sets(prompts: list[GradedPrompt], model_ids: list[str]) -> list[HeldOutSet]:
    """The prompts grouped by the profile's models they are graded for, the largest set first."""
    groups: dict[tuple[str, ...], list[GradedPrompt]] = {}
    for prompt in prompts:
        groups.setdefault(tuple(m for m in model_ids if m in prompt.grades), []).append(prompt)
    return [
        HeldOutSet(
            models,
            np.stack([p.embedding for p in group]),
            np.array([[p.grades[m].score for m in models] for p in group]),
        )
        for models, group in sorted(groups.items(), key=lambda item: (-len(item[1]), item[0]))
    ]


@dataclass(frozen=True)
class SetComparison:
    """Both profiles' AIQ on one set of held-out prompts, routed among its graded models."""

    models: tuple[str, ...]
    held_out: int
    old_aiq: float
    new_aiq: float


@dataclass(frozen=True)
class Comparison:
    held_out: int
    old_aiq: float
    new_aiq: float
    old_se: float
    new_se: float
    difference_se: float
    tolerance: float = 1.0  # in standard errors of the difference
    sets: tuple[SetComparison, ...] = ()

    @property
    def accepted(self) -> bool:
        return self.new_aiq >= self.old_aiq - self.tolerance * self.difference_se


@dataclass(frozen=True)
class RoutedSet:
    """One held-out set routed by both profiles at every operating point of each: prices and
    graded qualities, operating points x prompts, and the set's price range."""

    size: int
    cost: tuple[np.ndarray, np.ndarray]
    quality: tuple[np.ndarray, np.ndarray]
    low: float
    high: float

    @classmethod
    def of(cls, old: ProfileRouter, new: ProfileRouter, held: HeldOutSet) -> RoutedSet:
        ids = old.document.model_ids
        allowed = [ids.index(m) for m in held.models]
        column = np.full(len(ids), -1, dtype=np.int64)
        column[allowed] = np.arange(len(allowed))
        models = held.models if len(held.models) < len(ids) else ()
        prices = old.document.prices
        rows = np.arange(len(held.scores))
        chosen = [
            route_frontier(router, router.prepare(held.embeddings), models).choices
            for router in (old, new)
        ]
        low, high = price_range(prices[allowed])
        return cls(
            len(rows),
            (prices[chosen[0]], prices[chosen[1]]),
            (held.scores[rows, column[chosen[0]]], held.scores[rows, column[chosen[1]]]),
            low,
            high,
        )

    def aiqs(self, weights: np.ndarray) -> tuple[float, float]:
        """Both profiles' AIQ with the prompts weighted by `weights`."""
        w = weights / weights.sum()
        old, new = (
            aiq(c @ w, q @ w, self.low, self.high)
            for c, q in zip(self.cost, self.quality, strict=True)
        )
        return old, new


def compare(
    old: ProfileRouter,
    new: ProfileRouter,
    sets: Sequence[HeldOutSet],
    seed: int = 0,
    rounds: int = BOOTSTRAP_ROUNDS,
) -> Comparison:
    """Both routers' AIQ on the same held-out sets (each its exact frontiers among its graded
    models, over those models' price range; the sets weighted by their prompts), with bootstrap
    standard errors that resample each set's prompts for both routers at once."""
    routed = [RoutedSet.of(old, new, held) for held in sets]
    total = sum(r.size for r in routed)

    def both(weights: list[np.ndarray]) -> tuple[float, float, list[tuple[float, float]]]:
        each = [r.aiqs(w) for r, w in zip(routed, weights, strict=True)]
        shares = [r.size / total for r in routed]
        old_aiq = sum(s * a[0] for s, a in zip(shares, each, strict=True))
        new_aiq = sum(s * a[1] for s, a in zip(shares, each, strict=True))
        return old_aiq, new_aiq, each

    point_old, point_new, each = both([np.ones(r.size) for r in routed])
    rng = np.random.default_rng(seed)
    draws = np.array(
        [
            both([rng.multinomial(r.size, np.full(r.size, 1 / r.size)).astype(float)
                  for r in routed])[:2]
            for _ in range(rounds)
        ]
    )  # fmt: skip
    return Comparison(
        held_out=total,
        old_aiq=point_old,
        new_aiq=point_new,
        old_se=float(draws[:, 0].std(ddof=1)),
        new_se=float(draws[:, 1].std(ddof=1)),
        difference_se=float((draws[:, 1] - draws[:, 0]).std(ddof=1)),
        sets=tuple(
            SetComparison(held.models, r.size, a[0], a[1])
            for held, r, a in zip(sets, routed, each, strict=True)
        ),
    )


# ==== The refit


@dataclass(frozen=True)
class RefitSettings:
    """How a refit fits and what it must prove: the held-out share (a fixed hash of each
    prompt's id decides, the same for every refit), the shrinkage, the drop allowed in standard
    errors of the difference, the bootstrap and k-means seed, and a cluster count to re-cluster
    into (None: keep the profile's clusters)."""

    holdout: float = DEFAULT_HOLDOUT
    shrinkage: float = DEFAULT_SHRINKAGE
    tolerance: float = DEFAULT_TOLERANCE
    seed: int = 0
    recluster: int | None = None

    def __post_init__(self) -> None:
        if not self.tolerance >= 0.0:
            raise ValueError(f"the tolerance must be a non-negative number, not {self.tolerance}")
        if not 0.0 < self.holdout < 1.0:
            raise ValueError(f"the held-out share must be between 0 and 1, not {self.holdout}")
        if not self.shrinkage >= 0.0:
            raise ValueError(f"the shrinkage must be a non-negative number, not {self.shrinkage}")


@dataclass
class Refit:
    document: ProfileDocument
    estimates: CrossFitted
    base: Evidence  # what the next refit of this one starts from, besides the store
    comparison: Comparison | None
    decision: str  # why it may or may not be promoted
    reclustered: bool
    split: GradedSplit
    report: dict[str, Any] = field(default_factory=dict)

    def sidecar_text(self) -> str:
        """The refit's estimates, with the training evidence it started from kept apart."""
        doc = {**self.estimates.to_dict(), "training_evidence": self.base.to_dict()}
        return json.dumps(doc) + "\n"

    @property
    def promotable(self) -> bool:
        return self.comparison is not None and self.comparison.accepted

    @property
    def kind(self) -> str:
        """The kind of profile version it makes."""
        return "reclustered" if self.reclustered else "refit"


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
    start: Starting,
    graded: list[GradedPrompt],
    outcomes: list[OutcomeEvidence],
    settings: RefitSettings | None = None,
) -> Refit:
    """The profile refitted on all its evidence (or re-clustered from the graded prompts, when
    the settings ask for a cluster count and there are enough), compared with the profile on
    the held-out graded prompts. `graded` may hold prompts of any encoder: those the profile
    cannot use are counted, by reason, in the report."""
    settings = settings or RefitSettings()
    document, estimates, training = start.document, start.estimates, start.base
    router = ProfileRouter(document.to_profile())
    split = split_graded(graded, document, settings.holdout)
    from_graded = graded_evidence(router, split.fit)
    from_outcomes = outcome_evidence(document, outcomes)
    ids = document.model_ids
    if settings.recluster is not None:
        fit_embeddings, fit_scores = graded_matrix(split.fit, ids)
        needed = settings.recluster * MIN_PROMPTS_PER_CLUSTER
        if len(fit_scores) < needed:
            raise ValueError(
                f"re-clustering into {settings.recluster} clusters needs {needed} prompts graded "
                f"for every model outside the held-out share; the store has {len(fit_scores)}"
            )
        training_settings = TrainingSettings(
            n_clusters=settings.recluster,
            dtype=document.dtype,
            normalization=document.clustering.normalization_strategy,
            shrinkage=settings.shrinkage,
            embedding_model=document.embedding_model,
            routing=document.routing,
            random_state=settings.seed,
        )
        trained = train(fit_embeddings, fit_scores, candidate_models(document), training_settings)
        new_document = ProfileDocument.of(trained.profile)
        new_estimates = fit_estimates(
            new_document, trained.labels, 1.0 - fit_scores, settings.shrinkage, settings.seed
        )
        # Its training prompts are the store's: the next refit takes them from there.
        next_base = Evidence.empty(new_document.n_clusters, len(ids))
    else:
        evidence = training + from_graded + from_outcomes
        unknown = still_unknown(evidence, estimates, ids)
        # Without evidence outside a fold, a model's rate there is its mean rate so far (the
        # prior itself for a model still unknown).
        fallback = document.error_rates.astype(np.float64).mean(axis=0)
        rates = evidence.rates(settings.shrinkage, fallback)
        new_document = document.replace(
            models=tuple(m.with_rates(rates[:, j].tolist()) for j, m in enumerate(document.models))
        )
        new_estimates = evidence.cross_fitted(new_document, settings.shrinkage, fallback, unknown)
        next_base = training
    comparison = None
    missing = missing_proof(split)
    if missing is not None:
        decision = f"refused: {missing}"
    else:
        sets = held_out_sets(split.compared, ids)
        new_router = ProfileRouter(new_document.to_profile())
        comparison = replace(
            compare(router, new_router, sets, settings.seed), tolerance=settings.tolerance
        )
        decision = verdict(comparison)
    result = Refit(
        new_document,
        new_estimates,
        next_base,
        comparison,
        decision,
        settings.recluster is not None,
        split,
    )
    result.report = refit_report(
        document, new_document, training, from_graded, from_outcomes, result
    )
    return result


def missing_proof(split: GradedSplit) -> str | None:
    """Why the held-out prompts cannot prove anything, or None when they can."""
    compared = len(split.compared)
    if compared == 0:
        if split.held_out:
            held = f"{split.held_out} held out, each graded for one of its models"
        else:
            held = "none held out"
        return f"no held-out prompt graded for at least two models of the profile ({held})"
    if compared < MIN_HOLDOUT:
        return (
            f"only {compared} held-out prompts graded for at least two models of the profile, "
            f"{MIN_HOLDOUT} needed"
        )
    return None


def verdict(comparison: Comparison) -> str:
    change = comparison.new_aiq - comparison.old_aiq
    allowed = comparison.tolerance * comparison.difference_se
    relation = "within" if -change <= allowed else "beyond"
    return (
        f"{'promoted' if comparison.accepted else 'refused'}: AIQ {change:+.4f} on "
        f"{comparison.held_out} held-out graded prompts, {relation} the drop allowed "
        f"({comparison.tolerance:g} x its standard error {comparison.difference_se:.4f})"
    )


def still_unknown(evidence: Evidence, estimates: CrossFitted, ids: list[str]) -> tuple[str, ...]:
    """The models without any evidence, which keep their rates: only those marked unknown (a
    prior) may lack it; any other model without evidence has rates nobody can vouch for."""
    counts = evidence.cells().sum(axis=0)
    missing = [m for j, m in enumerate(ids) if counts[j] == 0]
    strangers = [m for m in missing if m not in estimates.unknown]
    if strangers:
        raise ValueError(f"no evidence at all for {', '.join(strangers)}")
    return tuple(missing)


def split_report(split: GradedSplit) -> dict[str, Any]:
    """How the store's graded prompts were taken: every prompt in exactly one count."""
    return {
        "stored": split.stored,
        "fitted": len(split.fit),
        "held_out": split.held_out,
        "compared": len(split.compared),
        "left_out": {
            "held_out_graded_for_one_model": split.held_one_model,
            "another_encoder": split.another_encoder,
            "another_dimension": split.other_dimension,
            "no_model_of_the_profile": split.no_profile_model,
        },
        "other_encoders": dict(sorted(split.other_encoders.items())),
    }


def refit_report(
    old: ProfileDocument,
    new: ProfileDocument,
    training: Evidence,
    graded: Evidence,
    outcomes: Evidence,
    result: Refit,
) -> dict[str, Any]:
    report: dict[str, Any] = {
        "graded_prompts": split_report(result.split),
        "outcomes_used": int(outcomes.cells().sum()),
        "unknown_models": list(result.estimates.unknown),
        "reclustered": result.reclustered,
        "promotable": result.promotable,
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
            "tolerance": c.tolerance,
        }
        report["comparisons"] = [
            {"models": list(s.models), "held_out": s.held_out, "old": s.old_aiq, "new": s.new_aiq}
            for s in c.sets
        ]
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
