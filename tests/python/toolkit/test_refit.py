"""The proof a refit gives on what was graded: held-out prompts graded for some of the
profile's models (at least two) are compared with those models allowed, as a client restricted
to them is routed; every graded prompt is counted once, fitted, compared or left out by
reason, and a refit without proof says which reason it lacks."""

from __future__ import annotations

import dataclasses
from pathlib import Path

import numpy as np
import pytest
from learning.team import (
    LARGE,
    MEDIUM,
    SMALL,
    graded_at_truth,
    team_profile,
)

from zelvic.profiles import ProfileDocument, clusters_digest
from zelvic.routing import ProfileRouter
from zelvic.store import GradedPrompt, OutcomeEvidence
from zelvic.toolkit.estimates import estimates_path
from zelvic.toolkit.refit import (
    DEFAULT_HOLDOUT,
    HeldOutSet,
    Starting,
    compare,
    held_out,
    refit,
    starting_point,
)


def start_of(path: Path, document: ProfileDocument) -> Starting:
    return starting_point(document, Path(estimates_path(path)).read_text(), "sidecar")


def numbered(*batches: list[GradedPrompt]) -> list[GradedPrompt]:
    """The prompts with ids as the store gives them (the hold-out hashes them)."""
    prompts = [p for batch in batches for p in batch]
    return [dataclasses.replace(p, id=i) for i, p in enumerate(prompts, start=1)]


def held(prompts: list[GradedPrompt]) -> int:
    return sum(held_out(p.id, DEFAULT_HOLDOUT) for p in prompts)


def misleading(document: ProfileDocument) -> list[OutcomeEvidence]:
    """Users claim the small model never fails in cluster 0: wrong, as the held-out show."""
    digest = clusters_digest(document)
    return [OutcomeEvidence(f"d{i}", 1.0, "feedback", digest, 0, SMALL) for i in range(1000)]


@pytest.mark.parametrize("misled", [False, True], ids=["truthful", "misled"])
def test_a_client_restricted_to_some_models_still_proves_a_refit(tmp_path, misled) -> None:
    path, document = team_profile(tmp_path)
    # Shadow grading of a client allowed only the large and small models, and of one allowed all.
    pair = graded_at_truth(300, (LARGE, SMALL))
    everything = graded_at_truth(100)
    prompts = numbered(pair, everything)
    outcomes = misleading(document) if misled else []
    result = refit(start_of(path, document), prompts, outcomes)
    report, comparison = result.report, result.comparison
    assert comparison is not None
    # Each set of graded models is compared on its own, the largest first.
    in_pair, in_all = held(prompts[:300]), held(prompts[300:])
    assert [(s.models, s.held_out) for s in comparison.sets] == [
        ((LARGE, SMALL), in_pair),
        ((LARGE, MEDIUM, SMALL), in_all),
    ]
    assert report["graded_prompts"]["compared"] == comparison.held_out == in_pair + in_all
    assert report["graded_prompts"]["fitted"] == 400 - in_pair - in_all
    weighted = sum(s.held_out * s.old_aiq for s in comparison.sets) / comparison.held_out
    assert comparison.old_aiq == pytest.approx(weighted)
    # Evidence that agrees with the profile proves the refit; misled outcomes are caught.
    assert result.promotable is not misled
    assert result.decision.startswith("refused: AIQ" if misled else "promoted: AIQ")


def test_a_set_is_compared_as_if_the_profile_had_only_its_graded_models(tmp_path) -> None:
    _, three = team_profile(tmp_path)
    # A refit that thinks the small model better in cluster 0 than it is.
    rates = three.error_rates.copy()
    rates[0, 2] = 0.05
    refitted = three.replace(
        models=tuple(m.with_rates(rates[:, j]) for j, m in enumerate(three.models))
    )
    # Without the medium model in between, the other two keep their normalised prices.
    two, refitted_two = (d.replace(models=(d.models[0], d.models[2])) for d in (three, refitted))
    prompts = graded_at_truth(80, (LARGE, SMALL))
    sets = [
        HeldOutSet(
            (LARGE, SMALL),
            np.stack([p.embedding for p in prompts]),
            np.array([[p.grades[m].score for m in (LARGE, SMALL)] for p in prompts]),
        )
    ]

    def router(document: ProfileDocument) -> ProfileRouter:
        return ProfileRouter(document.to_profile())

    restricted = compare(router(three), router(refitted), sets)
    alone = compare(router(two), router(refitted_two), sets)
    assert restricted == alone
    assert restricted.new_aiq < restricted.old_aiq  # the comparison is not a trivial one


@pytest.mark.parametrize(
    ("prompts", "left_out", "why"),
    [
        (
            lambda: graded_at_truth(353, encoder="another/encoder"),
            {"another_encoder": 353},
            "no held-out prompt graded for at least two models of the profile (none held out)",
        ),
        (
            lambda: graded_at_truth(60, dim=5),
            {"another_dimension": 60},
            "no held-out prompt graded for at least two models of the profile (none held out)",
        ),
        (
            lambda: graded_at_truth(60, ("other/model", "another/model")),
            {"no_model_of_the_profile": 60},
            "no held-out prompt graded for at least two models of the profile (none held out)",
        ),
        (
            lambda: graded_at_truth(100, (SMALL,)),
            {"held_out_graded_for_one_model": "held"},
            "no held-out prompt graded for at least two models of the profile ({held} held "
            "out, each graded for one of its models)",
        ),
        (
            lambda: graded_at_truth(60),
            {},
            "only {held} held-out prompts graded for at least two models of the profile, 30 needed",
        ),
    ],
    ids=["another encoder", "another dimension", "other models", "one model", "too few"],
)
def test_a_refit_without_proof_names_what_it_lacks(tmp_path, prompts, left_out, why) -> None:
    path, document = team_profile(tmp_path)
    graded = numbered(prompts())
    result = refit(start_of(path, document), graded, [])
    counted, held_count = result.report["graded_prompts"], held(graded)
    left = counted["left_out"]
    expected = {key: held_count if n == "held" else n for key, n in left_out.items()}
    assert {key: n for key, n in left.items() if n} == expected
    assert result.decision == f"refused: {why.format(held=held_count)}"
    assert not result.promotable and result.comparison is None
    # Every prompt is counted exactly once.
    elsewhere = left["another_encoder"] + left["another_dimension"]
    elsewhere += left["no_model_of_the_profile"]
    assert counted["stored"] == len(graded) == counted["fitted"] + counted["held_out"] + elsewhere
    if "another_encoder" in left_out:
        assert counted["other_encoders"] == {"another/encoder": 353}
