"""POST /v1/route: the routing decision alone, from a prompt or an embedding, through the
profile's own router; no upstream is called."""

from __future__ import annotations

import numpy as np
import pytest

from gateway.fakes import DEFAULT_BIAS, MATH, KeywordEmbedder, profile_document
from zelvic.routing import ProfileRouter
from zelvic.store.ids import looks_like_id

pytestmark = pytest.mark.gateway


@pytest.fixture(scope="module")
def router() -> ProfileRouter:
    return ProfileRouter(profile_document().to_profile())


def route(stack, **body: object) -> dict:
    http = stack.http
    response = http.post("/v1/route", json=body)
    assert response.status_code == 200, response.text
    decision = response.json()
    assert looks_like_id(decision.pop("decision_id"))  # every decision has an id of its own
    return decision


MATH_ROW = KeywordEmbedder().embed(["math"])[0].tolist()  # what a math prompt embeds to


@pytest.mark.parametrize(
    "body",
    [
        {"input": "some math"},
        {"messages": [{"role": "system", "content": "x"}, {"role": "user", "content": "math"}]},
        {"embedding": MATH_ROW},
    ],
    ids=["input", "messages", "embedding"],
)
def test_prompt_and_embedding_give_the_routers_decision(stack, router, body) -> None:
    decision = route(stack, **body)
    expected = router.decide(MATH_ROW).as_dict()
    assert decision == expected
    assert decision["cost_bias"] == DEFAULT_BIAS
    assert decision["cluster_id"] == MATH
    assert stack.upstream_requests() == 0


def test_embeddings_are_normalised_as_the_profile_says(stack, router) -> None:
    """An l2 profile routes a row and any positive multiple of it alike (integers too)."""
    row = np.array([1.0, 3.0, 0.5, 0.0])
    decisions = [route(stack, embedding=(row * scale).tolist()) for scale in (1, 40, 1e-3)]
    decisions.append(route(stack, embedding=[2, 6, 1, 0]))
    assert all(d == decisions[0] for d in decisions)
    assert decisions[0]["cluster_distance"] == pytest.approx(
        router.decide(row / np.linalg.norm(row)).cluster_distance
    )


def test_bias_and_allow_list_shape_the_decision(stack, router) -> None:
    row = [0.3, 3.0, 0.0, 0.0]
    for bias, models in [(0.0, None), (1.0, None), (0.0, ["budget/tiny", "far/remote"])]:
        body = {"embedding": row, "cost_bias": bias} | ({"models": models} if models else {})
        expected = router.decide(row, bias, models).as_dict()
        assert route(stack, **body) == expected
        assert expected["cost_bias"] == bias
    assert route(stack, embedding=row, cost_bias=0)["selected_model"] == "acme/large"
    assert route(stack, embedding=row, cost_bias=1)["selected_model"] == "budget/tiny"
