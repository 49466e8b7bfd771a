"""POST /v1/feedback: a client's outcome of a routed decision, `{"decision_id": "...",
"score": 0.0-1.0}`, recorded in the store (one per decision: a later one replaces it)."""

from __future__ import annotations

from starlette.requests import Request
from starlette.responses import Response

from zelvic.gateway.errors import GatewayError, JSONResponse, bad_request
from zelvic.gateway.parsing import read_json
from zelvic.gateway.recording import Recorder
from zelvic.store import StoreUnavailable
from zelvic.store.ids import looks_like_id
from zelvic.store.records import outcome_score

FEEDBACK_PATH = "/v1/feedback"
FEEDBACK_LIMIT = 4096  # bytes: a decision id and a score


class Feedback:
    def __init__(self, recorder: Recorder) -> None:
        self.recorder = recorder

    async def handle(self, request: Request) -> Response:
        body = await read_json(request, FEEDBACK_LIMIT)
        if not isinstance(body, dict):
            raise bad_request("the body must be a JSON object with decision_id and score")
        decision_id = body.get("decision_id")
        if not isinstance(decision_id, str) or not looks_like_id(decision_id):
            raise bad_request(
                "decision_id must be the x-zelvic-decision-id of a routed answer",
                param="decision_id",
            )
        try:
            score = outcome_score(body.get("score"))
        except ValueError as error:
            raise bad_request(str(error), param="score") from None
        try:
            known = await self.recorder.outcome(decision_id, score, request)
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
