"""POST /v1/feedback: a client's outcome of one of its own routed decisions, `{"decision_id":
"...", "score": 0.0-1.0}`, recorded in the store (one per decision: a later one replaces it).
Outcomes feed refits, so a client may score only its own decisions: another client's decision
is answered exactly as an unknown one. An admin key may score any decision."""

from __future__ import annotations

import math
from typing import Any

import orjson
from starlette.requests import Request
from starlette.responses import Response

from zelvic.gateway.auth import client_of, is_admin
from zelvic.gateway.errors import GatewayError, JSONResponse, bad_request, cut
from zelvic.gateway.parsing import read_json
from zelvic.gateway.services import services_of
from zelvic.store import Outcome, StoreUnavailable
from zelvic.store.ids import looks_like_id

FEEDBACK_PATH = "/v1/feedback"
FEEDBACK_LIMIT = 4096  # bytes: a decision id and a score


def json_text(value: Any) -> str:
    """A value as the client wrote it (`null`, `true`, `"0.5"`), cut short."""
    return cut(orjson.dumps(value).decode())


def score_of(value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, int | float):
        raise bad_request(
            f"'score' must be a number in [0, 1], got {json_text(value)}", param="score"
        )
    score = float(value)
    if not (math.isfinite(score) and 0.0 <= score <= 1.0):
        raise bad_request(f"'score' must be a number in [0, 1], got {value}", param="score")
    return score


async def feedback(request: Request) -> Response:
    body = await read_json(request, FEEDBACK_LIMIT)
    if not isinstance(body, dict):
        raise bad_request("the body must be a JSON object with decision_id and score")
    decision_id = body.get("decision_id")
    if not isinstance(decision_id, str) or not looks_like_id(decision_id):
        raise bad_request(
            "'decision_id' must be the x-zelvic-decision-id of a routed answer",
            param="decision_id",
        )
    score = score_of(body.get("score"))
    admin = is_admin(request.scope)
    client = None if admin else client_of(request.scope).record_name
    outcome = Outcome(decision_id, score, "feedback", client)
    try:
        known = await services_of(request.scope).link.outcome(outcome, check_owner=not admin)
    except StoreUnavailable as error:
        raise GatewayError(
            503, f"the outcome was not recorded: {error}", type="server_error",
            code="store_unavailable",
        ) from None  # fmt: skip
    if not known:
        raise GatewayError(
            404, f"no decision {decision_id} in the store", code="unknown_decision",
            param="decision_id",
        )  # fmt: skip
    return JSONResponse({"decision_id": decision_id, "score": score, "recorded": True})
