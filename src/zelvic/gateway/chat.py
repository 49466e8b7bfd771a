"""POST /v1/chat/completions: a request becomes an exchange, to be routed among the models able
to serve it (`capabilities`); its reservation is admitted against its client's budget, its last
user prompt is routed (or, a later turn of a conversation, sent to its conversation's model:
`sticky`), the request is forwarded to the chosen model's upstream (the route's alternatives
after a failure, `forwarding`), and its exchange is finished (money settled, decision recorded)
when the answer has ended."""

from __future__ import annotations

from starlette.requests import Request
from starlette.responses import Response

from zelvic.gateway.access import ARRIVED_KEY, EXCHANGE_KEY
from zelvic.gateway.auth import client_of
from zelvic.gateway.budgets import reservation_cost
from zelvic.gateway.errors import GatewayError
from zelvic.gateway.exchange import Exchange
from zelvic.gateway.forwarding import PATH, RelayedStream
from zelvic.gateway.parsing import parse_chat, read_body
from zelvic.gateway.services import Services, services_of
from zelvic.gateway.shadow import ShadowJob
from zelvic.gateway.state import Gateway
from zelvic.gateway.sticky import SESSION_HEADER
from zelvic.routing import Decision

__all__ = ["PATH", "ChatCompletions"]


class ChatCompletions:
    def __init__(self, gateway: Gateway) -> None:
        self.gateway = gateway
        self.config = gateway.config

    async def handle(self, request: Request) -> Response:
        services = services_of(request.scope)
        serving = self.gateway.current()
        body = await read_body(request, self.config.server.max_body_bytes)
        client = client_of(request.scope)
        chat = parse_chat(body, serving.router, client, self.config.forward.max_choices)
        # Among the models able to serve it; none able is refused before anything is spent.
        chat = serving.capabilities.narrow(chat, services.metrics)
        exchange = Exchange(client, serving, chat, request.scope[ARRIVED_KEY], services.finish)
        request.scope[EXCHANGE_KEY] = exchange
        models = chat.models or serving.router.model_ids
        estimate = reservation_cost(
            chat.needs,
            (serving.facts.prices[m] for m in models),
            (self.config.models[m].max_output_tokens if m in self.config.models else None
             for m in models),
            self.config.budgets.reserve_tokens,
        )  # fmt: skip
        # Refused here when its budget is spent: before anything is embedded or forwarded.
        exchange.reservation = await services.budgets.admit(client, estimate, chat.needs)
        session = request.headers.get(SESSION_HEADER) if services.conversations.on else None
        try:
            response = await self.answer(services, exchange, session)
        except GatewayError as error:
            exchange.status = error.status
            exchange.finish()
            raise
        except BaseException:
            exchange.finish()
            raise
        if not isinstance(response, RelayedStream):  # a stream finishes when it ends
            exchange.finish()
        return response

    async def answer(self, services: Services, exchange: Exchange, session: str | None) -> Response:
        chat, serving = exchange.chat, exchange.serving
        if chat.pinned_model is not None:
            return await services.forwarder.forward(exchange, [chat.pinned_model])
        conversations = services.conversations
        conversation = conversations.key(exchange, session) if conversations.on else None
        if conversation is not None:
            kept = conversations.follow(conversation, exchange)
            if kept is not None:
                return await self.sticky(services, exchange, kept)
        row = await self.gateway.embed(serving, chat.prompt)
        # A client with a spend target routes at the bias in force, unless it named one.
        steered = None if chat.bias_named else services.steering.bias(exchange.client)
        options = chat.options
        if steered is not None:
            options = serving.router.options(steered, options.models)
        decision = serving.router.decide_row(row, options)
        if steered is not None:
            services.steering.observe(exchange.client, serving, decision.cluster_id)
        services.metrics.routed(decision.selected_model).inc()
        exchange.decision = decision
        exchange.decision_id = services.recorder.new_id()
        candidates = [decision.selected_model, *decision.alternatives]
        tries = candidates[: self.config.forward.max_fallbacks + 1]
        response = await services.forwarder.forward(exchange, tries)
        if conversation is not None:
            conversations.keep(conversation, exchange, candidates)
        # Only an answer is graded: an upstream's refusal relayed as sent (a 400) is none.
        shadow = services.shadow
        if shadow.on and response.status_code < 300 and shadow.sampled():
            # Every model the decision could have chosen, not only those it ranked: a prompt
            # graded for all of them is one refit can hold out to compare profiles.
            eligible = chat.options.models or serving.router.model_ids
            job = ShadowJob(
                exchange.decision_id,
                exchange.client.name,
                chat.prompt,
                row,
                serving.embedding_model,
                tuple(dict.fromkeys([*candidates, *eligible])),
                serving.targets,
                serving.facts.prices,
            )
            shadow.after(response, job)
        return response

    async def sticky(self, services: Services, exchange: Exchange, decision: Decision) -> Response:
        """A later turn of a conversation, to its model: nothing embedded, and no shadow grading
        (its model was chosen for another prompt). A steered client's window counts it in its
        conversation's cluster."""
        exchange.sticky = True
        exchange.decision = decision
        exchange.decision_id = services.recorder.new_id()
        if not exchange.chat.bias_named:
            services.steering.observe(exchange.client, exchange.serving, decision.cluster_id)
        services.metrics.routed(decision.selected_model).inc()
        tries = [decision.selected_model, *decision.alternatives]
        return await services.forwarder.forward(
            exchange, tries[: self.config.forward.max_fallbacks + 1]
        )
