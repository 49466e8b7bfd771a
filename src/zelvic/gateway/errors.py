"""Errors as OpenAI-compatible clients expect them: `{"error": {"message", "type", "param",
"code"}}` with the matching HTTP status, and JSON responses written by orjson."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import orjson
from starlette.responses import Response


class JSONResponse(Response):
    """A JSON response rendered by orjson (several times faster than the standard library)."""

    media_type = "application/json"

    def render(self, content: Any) -> bytes:
        return orjson.dumps(content)


# A client's value echoed in an error (a model name, a key) is cut to this many characters, and
# a whole message to MESSAGE_LIMIT: an answer never carries back what a client sent in bulk.
ECHO_LIMIT = 200
MESSAGE_LIMIT = 4096


def cut(text: str, limit: int = ECHO_LIMIT) -> str:
    if len(text) <= limit:
        return text
    return f"{text[:limit]}... ({len(text) - limit} more characters)"


def shown(value: str) -> str:
    """A client's text as an error message quotes it: cut, in quotes, control characters
    escaped."""
    return repr(cut(value))


class GatewayError(Exception):
    """A request the gateway answers itself, with an error body and a status."""

    def __init__(
        self,
        status: int,
        message: str,
        *,
        type: str = "invalid_request_error",
        param: str | None = None,
        code: str | None = None,
        headers: Mapping[str, str] | None = None,
    ) -> None:
        message = cut(message, MESSAGE_LIMIT)
        super().__init__(message)
        self.status = status
        self.message = message
        self.type = type
        self.param = param
        self.code = code
        self.headers = dict(headers or {})

    def body(self) -> dict[str, Any]:
        return {
            "error": {
                "message": self.message,
                "type": self.type,
                "param": self.param,
                "code": self.code,
            }
        }

    def response(self) -> JSONResponse:
        return JSONResponse(self.body(), status_code=self.status, headers=self.headers)


def bad_request(message: str, param: str | None = None, code: str | None = None) -> GatewayError:
    return GatewayError(400, message, param=param, code=code)
