"""Client keys: when the configuration names any, every path but the probes needs one of them
as a bearer token. Keys are compared in constant time and never logged or echoed."""

from __future__ import annotations

import hmac

from starlette.types import ASGIApp, Receive, Scope, Send

from zelvic.gateway.errors import GatewayError

# Orchestrators probe these without credentials.
OPEN_PATHS = frozenset({"/healthz", "/readyz"})


def bearer_token(scope: Scope) -> bytes:
    for name, value in scope["headers"]:
        if name == b"authorization":
            scheme, _, token = value.partition(b" ")
            return token.strip() if scheme.lower() == b"bearer" else b""
    return b""


class ClientKeys:
    def __init__(self, app: ASGIApp, keys: tuple[bytes, ...]) -> None:
        self.app = app
        self.keys = keys

    def accepts(self, token: bytes) -> bool:
        # Every key is compared, so the time taken tells nothing about which key came close.
        matched = False
        for key in self.keys:
            matched |= hmac.compare_digest(token, key)
        return matched

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if (
            scope["type"] == "http"
            and self.keys
            and scope["path"] not in OPEN_PATHS
            and not self.accepts(bearer_token(scope))
        ):
            refusal = GatewayError(
                401,
                "a valid client key is required: send it as 'Authorization: Bearer <key>'",
                code="invalid_api_key",
                headers={"www-authenticate": "Bearer"},
            )
            await refusal.response()(scope, receive, send)
            return
        await self.app(scope, receive, send)
