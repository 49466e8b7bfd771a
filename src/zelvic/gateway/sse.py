"""Rewriting a server-sent event stream as it passes: every `data:` line holding a JSON object
with a `model` member gets the gateway's model id; all else passes byte for byte."""

from __future__ import annotations

import orjson


class ModelRewriter:
    """Fed the upstream's chunks as they arrive; returns each line as soon as it is complete, so
    events leave the gateway when they arrive and a partial line waits for its end."""

    def __init__(self, model_id: str) -> None:
        self.model_id = model_id
        self.pending = b""

    def feed(self, chunk: bytes) -> bytes:
        data = self.pending + chunk if self.pending else chunk
        end = data.rfind(b"\n") + 1
        self.pending = data[end:]
        if not end:
            return b""
        return b"".join(self.rewrite(line) for line in data[:end].splitlines(keepends=True))

    def flush(self) -> bytes:
        rest, self.pending = self.pending, b""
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
