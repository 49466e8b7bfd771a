"""The gateway's endpoints other than chat: routing decisions, the model list, probes,
metrics and reload."""

from __future__ import annotations

import logging
from time import perf_counter

from starlette.requests import Request
from starlette.responses import Response

from zelvic.gateway.access import ARRIVED_KEY
from zelvic.gateway.auth import client_of
from zelvic.gateway.errors import GatewayError, JSONResponse, bad_request
from zelvic.gateway.metrics import GatewayMetrics
from zelvic.gateway.parsing import ROUTED_MODEL, parse_route, read_json
from zelvic.gateway.services import services_of
from zelvic.gateway.state import Gateway, Serving
from zelvic.gateway.workers import RELOADED, tell_supervisor
from zelvic.routing import RoutingError

log = logging.getLogger("zelvic.gateway")

ROUTE_PATH = "/v1/route"


class Endpoints:
    def __init__(self, gateway: Gateway, metrics: GatewayMetrics) -> None:
        self.gateway = gateway
        self.metrics = metrics

    async def route(self, request: Request) -> Response:
        """The decision for a prompt or an embedding; calls no upstream."""
        started = request.scope.get(ARRIVED_KEY) or perf_counter()
        serving = self.gateway.current()
        body = await read_json(request, self.gateway.config.server.max_body_bytes)
        client = client_of(request.scope)
        asked = parse_route(body, serving.router, client)
        options = asked.options
        if asked.embedding is None:
            assert asked.prompt is not None
            row = await self.gateway.embed(serving, asked.prompt)
            decision = serving.router.decide_row(row, options)
        else:
            try:
                decision = serving.router.decide(asked.embedding, options.cost_bias, options.models)
            except RoutingError as error:
                raise bad_request(str(error), param=error.argument) from None
        self.metrics.routed(decision.selected_model).inc()
        recorder = services_of(request.scope).recorder
        decision_id = recorder.new_id()
        elapsed = perf_counter() - started
        recorder.route(decision_id, serving, decision, client, asked.embedding is None, elapsed)
        self.metrics.overhead(ROUTE_PATH).observe(elapsed)
        return JSONResponse({**decision.as_dict(), "decision_id": decision_id})

    async def models(self, request: Request) -> Response:
        """The OpenAI model list: the routed model first, then every model of the profile."""
        owned = [(ROUTED_MODEL, ROUTED_MODEL)] + [
            (model_id, model_id.partition("/")[0])
            for model_id in self.gateway.current().router.model_ids
        ]
        return JSONResponse(
            {
                "object": "list",
                "data": [
                    {"id": model_id, "object": "model", "created": 0, "owned_by": owner}
                    for model_id, owner in owned
                ],
            }
        )

    async def healthz(self, request: Request) -> Response:
        return JSONResponse({"status": "ok"})

    async def readyz(self, request: Request) -> Response:
        """Ready or not, with the profile's file name and the store's version served: anyone
        may ask, so no path and no reason (the log has it)."""
        serving = self.gateway.serving
        if serving is None:
            status = "loading" if self.gateway.failure is None else "failed"
            return JSONResponse(
                {"status": status, "profile": self.gateway.profile_name}, status_code=503
            )
        return JSONResponse(
            {
                "status": "ready",
                "profile": self.gateway.profile_name,
                "profile_version": version_id(serving),
                "models": len(serving.targets),
                "embedding_model": serving.embedding_model,
            }
        )

    async def metrics_text(self, request: Request) -> Response:
        return Response(self.metrics.render(), media_type=self.metrics.content_type)

    async def reload(self, request: Request) -> Response:
        serving = await self.reload_profile()
        tell_supervisor(RELOADED)  # one of several workers: the others reload too
        return JSONResponse(
            {
                "reloaded": True,
                "profile": self.gateway.profile_name,
                "profile_version": version_id(serving),
                "models": serving.router.model_ids,
                "embedding_model": serving.embedding_model,
            }
        )

    async def reload_profile(self) -> Serving:
        """Reloads the profile file; a refusal keeps the current profile serving and answers
        with the loader's message."""
        try:
            serving = await self.gateway.reload()
        except Exception as error:  # whatever failed, the profile in service stays
            self.metrics.reloads("refused").inc()
            # The loader's errors name their file (the profile, or the configuration).
            keeps = "the previous profile keeps serving" if self.gateway.ready else "not ready"
            log.warning("profile reload refused, %s: %s", keeps, error)
            # The answer names the profile's file, never where it lives.
            shown = str(error).replace(self.gateway.profile_path, self.gateway.profile_name)
            raise GatewayError(
                422,
                f"profile reload refused, {keeps}: {shown}",
                type="invalid_profile",
                code="reload_refused",
            ) from None
        self.metrics.reloads("ok").inc()
        return serving

    async def reload_on_signal(self) -> None:
        try:
            await self.reload_profile()
        except GatewayError:
            pass  # logged by reload_profile


def version_id(serving: Serving) -> int | None:
    """The store's version served (the id `zelvic profiles` takes); None without a store."""
    return None if serving.version is None else serving.version.id
