"""Stand-ins for the gateway's neighbours: a small profile, an embedder with predictable rows, a
fake OpenAI-compatible upstream that records what it receives and answers as told, and a
uvicorn server on a loopback port in a background thread."""

from __future__ import annotations

import asyncio
import socket
import threading
import time
from collections.abc import AsyncIterator, Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

import anyio
import numpy as np
import orjson
import uvicorn
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import Response, StreamingResponse
from starlette.routing import Route

from zelvic.profiles import ModelEntry, ProfileDocument, RoutingSettings

# ==== The profile: two clusters of dimension 4, "math" prompts in cluster 0, others in 1.
#
# Costs (mean of the two prices): large 20, small 2, tiny 0.2, remote 5. Orders by score:
#   bias 0 (accuracy): cluster 0 large, remote, small, tiny; cluster 1 large, small, tiny, remote
#   bias 0.9 (default) and 1 (price): tiny first in both clusters, then small.
MATH, CHAT = 0, 1
MODELS = (
    ModelEntry("acme", "large", 10.0, 30.0, (0.05, 0.10)),
    ModelEntry("acme", "small", 1.0, 3.0, (0.30, 0.12)),
    ModelEntry("budget", "tiny", 0.1, 0.3, (0.35, 0.25)),
    ModelEntry("far", "remote", 5.0, 5.0, (0.20, 0.30)),
)
DEFAULT_BIAS = 0.9


def profile_document(models: Sequence[ModelEntry] = MODELS) -> ProfileDocument:
    return ProfileDocument(
        centres=np.eye(2, 4),
        models=tuple(models),
        embedding_model="test-keyword-embedder",
        routing=RoutingSettings(default_cost_preference=DEFAULT_BIAS, max_alternatives=5),
    )


class KeywordEmbedder:
    """Texts with "math" point at cluster 0, others at cluster 1. The rows are deliberately not
    of unit length, as the profile's l2 normalisation must make them. A text holding "block"
    waits until `release` is set, to show that the event loop keeps serving meanwhile. Each call
    takes a fifth of a millisecond, as a real encoder takes at least: the gateway embeds with it
    in its thread pool, as it does with MiniLM."""

    dim = 4

    def __init__(self) -> None:
        self.threads: list[str] = []
        self.texts: list[str] = []
        self.release = threading.Event()
        self.blocked = threading.Event()

    def embed(self, texts: Sequence[str]) -> np.ndarray:
        time.sleep(0.0002)
        self.threads.append(threading.current_thread().name)
        self.texts.extend(texts)
        for text in texts:
            if "block" in text:
                self.blocked.set()
                self.release.wait(10)
        return np.array(
            [[3.0, 0.3, 0.0, 0.0] if "math" in t.lower() else [0.3, 3.0, 0.0, 0.0] for t in texts],
            dtype=np.float32,
        )


# ==== The fake upstream


@dataclass
class Behaviour:
    """How the fake answers requests for one upstream model name."""

    status: int = 200
    stall: float = 0.0  # seconds before the response starts
    chunks: int = 3  # content chunks of a stream
    gates: tuple[threading.Event, ...] = ()  # a stream waits for gates[i] after chunk i
    break_after: int | None = None  # a stream breaks off after this many chunks
    padding: int = 0  # bytes of filler added to the answer's content (to each chunk's)
    headers: dict[str, str] = field(default_factory=dict)  # sent with the answer, whatever it is
    message: str | None = None  # an error answer's message (default: "fake <status>")
    hang: bool = False  # the answer never starts: waits until the client leaves (at most 10 s)
    # What a 200 answer does between its headers and its body: wait this long, or break off.
    body_stall: float = 0.0
    body_breaks: bool = False
    body: bytes | None = None  # a 200 answer's JSON body in place of a completion (say, not JSON)
    # Whether answers report `usage` (a stream's only when asked, as OpenAI's do): `prompt_tokens`
    # prompt tokens, and 3 completion tokens (a stream's: one per chunk).
    usage: bool = True
    prompt_tokens: int = 3
    completion_tokens: int = 3  # of a whole answer
    # Statuses answered, one per request and in order, before the fake behaves as above (with
    # `first_headers`).
    first_statuses: list[int] = field(default_factory=list)
    first_headers: dict[str, str] = field(default_factory=dict)
    reply: Callable[[dict[str, Any]], str] | None = None  # a completion's text, from the request
    # What the model can do: a request that needs more is refused with a 400, as providers do.
    tools: bool = True
    vision: bool = True
    json_schema: bool = True
    context_window: int | None = None  # tokens, counting 4 characters of the messages each
    max_output_tokens: int | None = None

    def refusal(self, body: dict[str, Any]) -> str | None:
        """Why a provider would refuse `body` for this model, or None."""
        messages = body.get("messages") or []
        if not self.tools and (
            body.get("tools") or any(m.get("tool_calls") or m.get("role") == "tool"
                                     for m in messages)
        ):  # fmt: skip
            return "this model does not support tools"
        images = [part for m in messages if isinstance(m.get("content"), list)
                  for part in m["content"] if part.get("type") == "image_url"]  # fmt: skip
        if not self.vision and images:
            return "this model does not support image input"
        schema = (body.get("response_format") or {}).get("type") == "json_schema"
        if not self.json_schema and schema:
            return "this model does not support response_format json_schema"
        prompt = len(orjson.dumps(messages)) // 4
        if self.context_window is not None and prompt > self.context_window:
            return f"this model's maximum context length is {self.context_window} tokens"
        asked = max(body.get("max_tokens") or 0, body.get("max_completion_tokens") or 0)
        if self.max_output_tokens is not None and asked > self.max_output_tokens:
            return f"this model supports at most {self.max_output_tokens} output tokens"
        return None


@dataclass
class Received:
    headers: dict[str, str]
    body: dict[str, Any]


@dataclass
class FakeUpstream:
    """Also a user's grader at `/grade`: it answers `grades` in order, the last one repeating,
    each a status and a JSON body."""

    behaviours: dict[str, Behaviour] = field(default_factory=dict)
    received: list[Received] = field(default_factory=list)
    abandoned: list[str] = field(default_factory=list)  # models whose caller left mid-answer
    grades: list[tuple[int, Any]] = field(default_factory=lambda: [(200, {"score": 0.5})])
    grade_requests: list[dict[str, Any]] = field(default_factory=list)

    def app(self) -> Starlette:
        return Starlette(
            routes=[
                Route("/v1/chat/completions", self.chat, methods=["POST"]),
                Route("/grade", self.grade, methods=["POST"]),
            ]
        )

    async def grade(self, request: Request) -> Response:
        self.grade_requests.append(orjson.loads(await request.body()))
        status, body = self.grades[min(len(self.grade_requests), len(self.grades)) - 1]
        return Response(orjson.dumps(body), status, media_type="application/json")

    def reset(self) -> None:
        self.behaviours.clear()
        self.received.clear()
        self.abandoned.clear()
        self.grades[:] = [(200, {"score": 0.5})]
        self.grade_requests.clear()

    def models_asked(self) -> list[str]:
        return [r.body["model"] for r in self.received]

    async def chat(self, request: Request) -> Response:
        body = orjson.loads(await request.body())
        self.received.append(Received(dict(request.headers), body))
        model = body["model"]
        behaviour = self.behaviours.get(model, Behaviour())
        refusal = behaviour.refusal(body)
        if refusal is not None:
            error = {"error": {"message": refusal, "type": "invalid_request_error"}}
            return Response(orjson.dumps(error), 400, media_type="application/json")
        if behaviour.first_statuses:
            status = behaviour.first_statuses.pop(0)
            error = {"error": {"message": f"fake {status}", "type": "fake"}}
            return Response(
                orjson.dumps(error), status, behaviour.first_headers, media_type="application/json"
            )
        if behaviour.stall:
            await asyncio.sleep(behaviour.stall)
        if behaviour.hang:
            # Past the body, the server's next message is the one saying the caller left.
            with anyio.move_on_after(10):
                if (await request.receive())["type"] == "http.disconnect":
                    self.abandoned.append(model)
            return Response(status_code=504)
        headers = behaviour.headers
        if behaviour.status != 200:
            message = behaviour.message or f"fake {behaviour.status}"
            error = {"error": {"message": message, "type": "fake"}}
            return Response(
                orjson.dumps(error), behaviour.status, headers, media_type="application/json"
            )
        if behaviour.body is not None:
            return self.after_headers(behaviour, behaviour.body, headers)
        if body.get("stream"):
            asked = (body.get("stream_options") or {}).get("include_usage") is True
            events = self.events(model, behaviour, asked and behaviour.usage)
            return StreamingResponse(events, headers=headers, media_type="text/event-stream")
        answer = completion(model)
        answer["usage"]["prompt_tokens"] = behaviour.prompt_tokens
        answer["usage"]["completion_tokens"] = behaviour.completion_tokens
        answer["usage"]["total_tokens"] = behaviour.prompt_tokens + behaviour.completion_tokens
        if behaviour.reply is not None:
            answer["choices"][0]["message"]["content"] = behaviour.reply(body)
        answer["choices"][0]["message"]["content"] += "x" * behaviour.padding
        if not behaviour.usage:
            del answer["usage"]
        return self.after_headers(behaviour, orjson.dumps(answer), headers)

    def after_headers(self, behaviour: Behaviour, data: bytes, headers: dict[str, str]) -> Response:
        """A whole JSON answer, sent at once or (stalling or breaking) after its headers."""
        if not (behaviour.body_stall or behaviour.body_breaks):
            return Response(data, headers=headers, media_type="application/json")

        async def late() -> AsyncIterator[bytes]:
            await asyncio.sleep(behaviour.body_stall)
            if behaviour.body_breaks:
                raise ConnectionAbortedError("the fake upstream breaks off before its body")
            yield data

        return StreamingResponse(late(), headers=headers, media_type="application/json")

    async def events(
        self, model: str, behaviour: Behaviour, usage: bool = False
    ) -> AsyncIterator[bytes]:
        await asyncio.sleep(behaviour.body_stall)
        if behaviour.body_breaks:
            raise ConnectionAbortedError("the fake upstream breaks off before its first chunk")
        for index in range(behaviour.chunks):
            chunk = {
                "id": "chatcmpl-fake",
                "object": "chat.completion.chunk",
                "created": 1,
                "model": model,
                "choices": [
                    {"index": 0, "delta": {"content": f"part{index} " + "x" * behaviour.padding}}
                ],
            }
            if usage:
                chunk["usage"] = None
            yield b"data: " + orjson.dumps(chunk) + b"\n\n"
            if index + 1 == behaviour.break_after:
                raise ConnectionAbortedError("the fake upstream breaks off its stream")
            if index < len(behaviour.gates):
                try:
                    opened = await asyncio.to_thread(behaviour.gates[index].wait, 10)
                except asyncio.CancelledError:  # the server noticed that the caller left
                    self.abandoned.append(model)
                    raise
                if not opened:
                    return  # the client never saw this chunk: end without the rest
        if usage:
            prompt = behaviour.prompt_tokens
            tokens = {"prompt_tokens": prompt, "completion_tokens": behaviour.chunks}
            tokens["total_tokens"] = prompt + behaviour.chunks
            last = {"id": "chatcmpl-fake", "object": "chat.completion.chunk", "created": 1,
                    "model": model, "choices": [], "usage": tokens}  # fmt: skip
            yield b"data: " + orjson.dumps(last) + b"\n\n"
        yield b"data: [DONE]\n\n"


def completion(model: str) -> dict[str, Any]:
    return {
        "id": "chatcmpl-fake",
        "object": "chat.completion",
        "created": 1,
        "model": model,
        "choices": [
            {
                "index": 0,
                "message": {"role": "assistant", "content": f"answer from {model}"},
                "finish_reason": "stop",
            }
        ],
        "usage": {"prompt_tokens": 3, "completion_tokens": 3, "total_tokens": 6},
    }


# ==== Servers


class RefusingPort:
    """A loopback port that refuses every connection: bound, never listened on. Held for as long
    as the object is open, so no other server can take the port meanwhile."""

    def __init__(self) -> None:
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.port: int = self.sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"

    def __enter__(self) -> RefusingPort:
        return self

    def __exit__(self, *exc: object) -> None:
        self.sock.close()


class ServerThread:
    """An ASGI app served by uvicorn on 127.0.0.1, port 0, in a background thread."""

    def __init__(self, app: Any) -> None:
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        config = uvicorn.Config(
            app, log_level="warning", lifespan="on", timeout_graceful_shutdown=1
        )
        self.server = uvicorn.Server(config)
        self.thread = threading.Thread(
            target=self.server.run, kwargs={"sockets": [self.sock]}, daemon=True
        )

    def __enter__(self) -> ServerThread:
        self.thread.start()
        deadline = time.monotonic() + 15
        while not self.server.started:
            if not self.thread.is_alive() or time.monotonic() > deadline:
                raise RuntimeError("the test server did not start")
            time.sleep(0.01)
        return self

    def __exit__(self, *exc: object) -> None:
        self.server.should_exit = True
        self.thread.join(10)
        self.sock.close()
