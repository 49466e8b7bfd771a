"""Request bodies to routing requests: every check a request must pass before anything is
embedded, routed or forwarded, each failure an OpenAI-style error naming the member."""

from __future__ import annotations

import re
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import orjson
from starlette.requests import ClientDisconnect, Request

from zelvic.config.settings import Client
from zelvic.gateway.errors import GatewayError, bad_request, cut, shown
from zelvic.gateway.needs import Needs, needs_of
from zelvic.routing import ProfileRouter, RouteOptions, RoutingError, cost_bias_error

ROUTED_MODEL = "zelvic"
BIAS_PREFIX = f"{ROUTED_MODEL}:"
# The bias in a model name: digits with an optional fraction, nothing around them.
PLAIN_DECIMAL = re.compile(r"[0-9]+(?:\.[0-9]+)?")
OPTIONS_MEMBER = "zelvic"
OPTION_KEYS = ("cost_bias", "models")
ROUTE_INPUTS = ("messages", "input", "embedding")


@dataclass(frozen=True)
class RoutingAsked:
    """The routing options of a body as given: None where the client gave none."""

    cost_bias: float | None = None
    models: tuple[str, ...] | None = None


@dataclass(frozen=True)
class ChatRequest:
    forward: dict[str, Any]  # the body as sent upstream, less `model` and the options member
    pinned_model: str | None  # a profile model the client named: forwarded without routing
    options: RouteOptions  # settled by the profile's router
    prompt: str  # the text routed ("" when the model is pinned)
    needs: Needs  # what it needs of the model that answers it
    bias_named: bool = False  # the client named a cost bias (in the model or the options)

    @property
    def stream(self) -> bool:
        return self.forward.get("stream") is True

    @property
    def models(self) -> tuple[str, ...]:
        """The models it may be answered by (empty: every model of the profile)."""
        return self.options.models if self.pinned_model is None else (self.pinned_model,)


@dataclass(frozen=True)
class Body:
    """A request's body: its JSON value and its text as it arrived."""

    value: Any
    text: str


@dataclass(frozen=True)
class RouteRequest:
    prompt: str | None
    embedding: list[Any] | None  # as sent: the router checks and converts it
    options: RouteOptions


async def read_json(request: Request, limit: int) -> Any:
    """The body as JSON; over `limit` bytes is 413 (checked as it arrives, whatever the
    Content-Length says), anything but one JSON value is 400."""
    return (await read_body(request, limit)).value


async def read_body(request: Request, limit: int) -> Body:
    """The body as JSON, with its text (see `read_json`)."""
    declared = request.headers.get("content-length", "")
    if declared.isdigit() and int(declared) > limit:
        raise too_large(limit)
    chunks: list[bytes] = []
    size = 0
    receive = request.receive  # the messages themselves: no generator per request
    while True:
        message = await receive()
        if message["type"] != "http.request":
            raise ClientDisconnect
        chunk = message.get("body", b"")
        size += len(chunk)
        if size > limit:
            raise too_large(limit)
        chunks.append(chunk)
        if not message.get("more_body", False):
            break
    data = chunks[0] if len(chunks) == 1 else b"".join(chunks)
    try:
        value = orjson.loads(data)
    except orjson.JSONDecodeError as error:
        raise bad_request(f"the body is not valid JSON: {error}", code="invalid_json") from None
    return Body(value, data.decode("utf-8", "replace"))


def too_large(limit: int) -> GatewayError:
    """The rest of such a body is never read: the connection is closed after the answer."""
    return GatewayError(
        413,
        f"the body is larger than {limit} bytes",
        code="body_too_large",
        headers={"connection": "close"},
    )


def json_object(body: Any) -> dict[str, Any]:
    if not isinstance(body, dict):
        raise bad_request("the body must be a JSON object", code="invalid_json")
    return body


# ==== Chat completions


def parse_chat(
    received: Body, router: ProfileRouter, client: Client, max_choices: int
) -> ChatRequest:
    """A chat request of `client` (its `models` the ones it may use; None: all of the
    profile's); `max_choices` the largest `n` or `best_of` admitted."""
    body = json_object(received.value)
    allowed = client.models
    messages = check_messages(body.get("messages"))
    check_billed_members(body, max_choices)
    model = body.get("model")
    if not isinstance(model, str):
        raise bad_request("'model' must be a string", param="model")
    asked = parse_options(body.get(OPTIONS_MEMBER))
    bias_param = f"{OPTIONS_MEMBER}.cost_bias"
    pinned: str | None = None
    if model == ROUTED_MODEL:
        pass
    elif model.startswith(BIAS_PREFIX):
        text = model[len(BIAS_PREFIX) :]
        if not PLAIN_DECIMAL.fullmatch(text):  # float() would take " 0.5\n", "1e-1", "nan"
            raise bias_error(cut(text), "model")
        bias = float(text)
        if asked.cost_bias is None:  # the member's bias wins
            asked, bias_param = RoutingAsked(bias, asked.models), "model"
    elif model in router.model_ids:
        pinned = model
        if allowed is not None and model not in allowed:
            raise not_allowed(model, allowed, "model")
        if asked.models and model not in asked.models:
            raise bad_request(
                f"model {shown(model)} is not among the allowed models {list(asked.models)}",
                param="model",
            )
    else:
        raise GatewayError(
            404,
            f"the model {shown(model)} does not exist: use '{ROUTED_MODEL}', "
            f"'{BIAS_PREFIX}<cost bias>' or one of {', '.join(router.model_ids)}",
            param="model",
            code="model_not_found",
        )
    models_param = f"{OPTIONS_MEMBER}.models"
    options = settle(router, restrict(asked, allowed, models_param), bias_param, models_param)
    forward = {k: v for k, v in body.items() if k != OPTIONS_MEMBER}
    prompt = "" if pinned else user_text(messages)
    needs = needs_of(body, received.text)
    return ChatRequest(forward, pinned, options, prompt, needs, asked.cost_bias is not None)


# Members an upstream bills by: each, when given, must be what the API takes, so that what is
# reserved is what is asked (a `"stream": 1` forwarded would stream unbudgeted).
COUNT_MEMBERS = ("max_tokens", "max_completion_tokens", "n", "best_of")


def check_billed_members(body: dict[str, Any], max_choices: int) -> None:
    stream = body.get("stream")
    if stream is not None and not isinstance(stream, bool):
        raise bad_request("'stream' must be true or false", param="stream")
    for key in COUNT_MEMBERS:
        value = body.get(key)
        if value is None:
            continue
        if isinstance(value, bool) or not isinstance(value, int) or value < 1:
            raise bad_request(f"'{key}' must be a whole number of at least 1", param=key)
        if key in ("n", "best_of") and value > max_choices:
            raise bad_request(
                f"'{key}' may be at most {max_choices} on this gateway (max_choices)", param=key
            )


def check_messages(messages: Any) -> list[dict[str, Any]]:
    if not isinstance(messages, list) or not messages:
        raise bad_request("'messages' must be a non-empty list", param="messages")
    for index, message in enumerate(messages):
        if not isinstance(message, dict):
            raise bad_request(f"messages[{index}] must be an object", param="messages")
    return messages


def user_text(messages: Sequence[dict[str, Any]]) -> str:
    """The text of the last `user` message that has any: its string content, or the `text`
    parts of a content array joined by newlines (an image-only follow-up routes on the user's
    text before it)."""
    users = [message for message in messages if message.get("role") == "user"]
    for message in reversed(users):
        text = message_text(message.get("content"))
        if text.strip():
            return text
    if users:
        raise bad_request("no user message has text to route", param="messages")
    raise bad_request("'messages' has no user message to route", param="messages")


def message_text(content: Any) -> str:
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return "\n".join(
            part["text"]
            for part in content
            if isinstance(part, dict)
            and part.get("type") == "text"
            and isinstance(part.get("text"), str)
        )
    return ""


# ==== Routing options


def parse_options(member: Any) -> RoutingAsked:
    """The optional `"zelvic": {"cost_bias", "models"}` member of a chat request."""
    if member is None:
        return RoutingAsked()
    if not isinstance(member, dict):
        raise bad_request(f"'{OPTIONS_MEMBER}' must be an object", param=OPTIONS_MEMBER)
    for key in member:
        if key not in OPTION_KEYS:
            raise bad_request(
                f"unknown key {shown(f'{OPTIONS_MEMBER}.{key}')} (known: {', '.join(OPTION_KEYS)})",
                param=OPTIONS_MEMBER,
            )
    return options_of(member, f"{OPTIONS_MEMBER}.")


def options_of(body: dict[str, Any], prefix: str = "") -> RoutingAsked:
    """The JSON types of `cost_bias` and `models`; their values are the router's to check."""
    bias = body.get("cost_bias")
    if bias is not None and (isinstance(bias, bool) or not isinstance(bias, int | float)):
        raise bias_error(bias, f"{prefix}cost_bias")
    models: Any = body.get("models")
    if models is None:
        return RoutingAsked(bias)
    param = f"{prefix}models"
    if not isinstance(models, list) or not all(isinstance(m, str) for m in models):
        raise bad_request(f"'{param}' must be a list of model ids", param=param)
    if not models:
        raise bad_request(f"'{param}' must name at least one model", param=param)
    return RoutingAsked(bias, tuple(models))


def settle(
    router: ProfileRouter, asked: RoutingAsked, bias_param: str, models_param: str
) -> RouteOptions:
    """The options as the router settles them, before anything is embedded; its refusal is a
    400 naming the member at fault."""
    try:
        return router.options(asked.cost_bias, asked.models)
    except RoutingError as error:
        if error.argument == "models":
            raise bad_request(str(error), param=models_param, code="model_not_found") from None
        raise bad_request(str(error), param=bias_param) from None


def restrict(asked: RoutingAsked, allowed: tuple[str, ...] | None, param: str) -> RoutingAsked:
    """The options with the client's allowed models: a model it asks for must be one of them,
    and a request that names none routes among them."""
    if allowed is None:
        return asked
    if asked.models is None:
        return RoutingAsked(asked.cost_bias, allowed)
    for model in asked.models:
        if model not in allowed:
            raise not_allowed(model, allowed, param)
    return asked


def not_allowed(model: str, allowed: tuple[str, ...], param: str) -> GatewayError:
    return GatewayError(
        403,
        f"this client may not use the model {shown(model)} (allowed: {', '.join(allowed)})",
        type="permission_error",
        param=param,
        code="model_not_allowed",
    )


def bias_error(value: Any, param: str) -> GatewayError:
    return bad_request(str(cost_bias_error(value)), param=param)


# ==== /v1/route


def parse_route(body: Any, router: ProfileRouter, client: Client) -> RouteRequest:
    body = json_object(body)
    allowed = client.models
    for key in body:
        if key not in (*ROUTE_INPUTS, *OPTION_KEYS):
            known = ", ".join((*ROUTE_INPUTS, *OPTION_KEYS))
            raise bad_request(f"unknown key {shown(key)} (known: {known})", param=cut(key))
    given = [key for key in ROUTE_INPUTS if key in body]
    if len(given) != 1:
        raise bad_request("give exactly one of 'messages', 'input' and 'embedding'")
    options = settle(router, restrict(options_of(body), allowed, "models"), "cost_bias", "models")
    if "messages" in body:
        return RouteRequest(user_text(check_messages(body["messages"])), None, options)
    if "input" in body:
        text = body["input"]
        if not isinstance(text, str) or not text.strip():
            raise bad_request("'input' must be a non-empty string", param="input")
        return RouteRequest(text, None, options)
    embedding = body["embedding"]
    if not isinstance(embedding, list):
        raise bad_request("'embedding' must be a list of numbers", param="embedding")
    return RouteRequest(None, embedding, options)
