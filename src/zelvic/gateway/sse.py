"""Rewriting a server-sent event stream as it passes: every `data:` line holding a JSON object
with a `model` member gets the gateway's model id; all else passes byte for byte."""

from __future__ import annotations

import orjson


class ModelRewriter:
    """Fed the upstream's chunks as they arrive; returns each line as soon as it is complete, so
    events leave the gateway when they arrive and a partial line waits for its end.

    A partial line is kept as the list of its pieces and joined once, when its end arrives, and
    only the new chunk is searched for that end: each byte is copied and searched a bounded
    number of times, so a line of any length costs time linear in its length."""

    def __init__(self, model_id: str) -> None:
        self.model_id = model_id
        self.pending: list[bytes] = []  # the pieces of a line whose end has not arrived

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
        if not line.startswith(b"data:"):
            return line
        text = line[5:].strip()
        if not text.startswith(b"{"):
            return line  # "[DONE]" and other non-object payloads
        try:
            event = orjson.loads(text)
        except orjson.JSONDecodeError:
            return line
        if "model" not in event:
            return line
        event["model"] = self.model_id
        return b"data: " + orjson.dumps(event) + line[len(line.rstrip(b"\r\n")) :]


def error_event(message: str) -> bytes:
    """The event that ends a stream whose upstream failed after the first bytes were relayed."""
    body = {"error": {"message": message, "type": "upstream_error", "param": None, "code": None}}
    return b"data: " + orjson.dumps(body) + b"\n\n"
