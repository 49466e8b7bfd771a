"""Rewriting a server-sent event stream as it passes: every `data:` line holding a JSON object
with a `model` member gets the gateway's model id; all else passes byte for byte. On the way
the stream's `usage` is kept (the gateway asks upstreams for it), with an estimate of the
answer's tokens for when none comes; the usage-only event is dropped when the client did not
ask for it."""

from __future__ import annotations

from typing import Any

import orjson

from zelvic.calling.usage import text_tokens


class ModelRewriter:
    """Fed the upstream's chunks as they arrive; returns each line as soon as it is complete, so
    events leave the gateway when they arrive and a partial line waits for its end.

    A partial line is kept as the list of its pieces and joined once, when its end arrives, and
    only the new chunk is searched for that end: each byte is copied and searched a bounded
    number of times, so a line of any length costs time linear in its length."""

    def __init__(self, model_id: str, drop_usage: bool = False) -> None:
        self.model_id = model_id
        self.drop_usage = drop_usage  # the client did not ask for usage: the gateway did
        self.pending: list[bytes] = []  # the pieces of a line whose end has not arrived
        self.usage: Any = None  # the last `usage` the stream carried
        self.answer_tokens = 0  # the estimate of the answer's text so far
        self.dropped = False  # the last line was dropped: so is the blank line ending its event

    def feed(self, chunk: bytes) -> bytes:
        end = chunk.rfind(b"\n") + 1
        if not end:
            if chunk:
                self.pending.append(chunk)
            return b""
        if self.pending:
            self.pending.append(chunk[:end])
            complete = b"".join(self.pending)
            self.pending = []
        else:
            complete = chunk[:end]
        if end < len(chunk):
            self.pending.append(chunk[end:])
        return b"".join(self.rewrite(line) for line in complete.splitlines(keepends=True))

    def flush(self) -> bytes:
        rest = b"".join(self.pending)
        self.pending = []
        return self.rewrite(rest) if rest else b""

    def rewrite(self, line: bytes) -> bytes:
        dropped, self.dropped = self.dropped, False
        if not line.startswith(b"data:"):
            return b"" if dropped and not line.strip() else line
        text = line[5:].strip()
        if not text.startswith(b"{"):
            return line  # "[DONE]" and other non-object payloads
        try:
            event = orjson.loads(text)
        except orjson.JSONDecodeError:
            return line
        if not isinstance(event, dict):
            return line
        self.take_usage(event)
        if self.drop_usage and "usage" in event:
            if event["usage"] is not None and not event.get("choices"):
                self.dropped = True
                return b""  # the usage-only event the client did not ask for
            del event["usage"]  # null on every other event when usage is asked for
        elif "model" not in event:
            return line
        if "model" in event:
            event["model"] = self.model_id
        return b"data: " + orjson.dumps(event) + line[len(line.rstrip(b"\r\n")) :]

    def take_usage(self, event: dict[str, Any]) -> None:
        if event.get("usage") is not None:
            self.usage = event["usage"]
        for choice in event.get("choices") or ():
            delta = choice.get("delta") if isinstance(choice, dict) else None
            content = delta.get("content") if isinstance(delta, dict) else None
            if isinstance(content, str):
                self.answer_tokens += text_tokens(content)


def error_event(message: str) -> bytes:
    """The event that ends a stream whose upstream failed after the first bytes were relayed."""
    body = {"error": {"message": message, "type": "upstream_error", "param": None, "code": None}}
    return b"data: " + orjson.dumps(body) + b"\n\n"
