"""Client keys: when the configuration names any, every path but the probes needs one of them
as a bearer token. Keys are compared in constant time and never logged or echoed."""

from __future__ import annotations

import hmac

from starlette.types import ASGIApp, Receive, Scope, Send

from zelvic.gateway.errors import GatewayError

# Orchestrators probe these without credentials.
OPEN_PATHS = frozenset({"/healthz", "/readyz"})
# Where a request's state holds the index of the client key it came with.
CLIENT_STATE = "zelvic_client"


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

    def matching(self, token: bytes) -> int:
        """The index of the key `token` is, or -1. Every key is compared, so the time taken
        tells nothing about which key came close."""
        matched = -1
        for index, key in enumerate(self.keys):
            if hmac.compare_digest(token, key):
                matched = index
        return matched

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] == "http" and self.keys and scope["path"] not in OPEN_PATHS:
            client = self.matching(bearer_token(scope))
            if client >= 0:
                scope.setdefault("state", {})[CLIENT_STATE] = client
                await self.app(scope, receive, send)
                return
            refusal = GatewayError(
                401,
                "a valid client key is required: send it as 'Authorization: Bearer <key>'",
                code="invalid_api_key",
                headers={"www-authenticate": "Bearer"},
            )
            await refusal.response()(scope, receive, send)
            return
        await self.app(scope, receive, send)
