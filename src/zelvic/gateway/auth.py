"""Keys: when the configuration names client keys, every path but the probes needs one of them
as a bearer token; the admin paths always need a key (the admin keys, else the client keys) and
are refused when neither is configured. Keys are compared in constant time and never logged or
echoed."""

from __future__ import annotations

import hmac

from starlette.types import ASGIApp, Receive, Scope, Send

from zelvic.gateway.errors import GatewayError

# Orchestrators probe these without credentials.
OPEN_PATHS = frozenset({"/healthz", "/readyz"})
ADMIN_PATHS = frozenset({"/admin/reload"})
# Where a request's state holds the index of the client key it came with.
CLIENT_STATE = "zelvic_client"


def client_index(scope: Scope) -> int | None:
    """The index of the client key a request came with; None where no key was needed."""
    index: int | None = scope.get("state", {}).get(CLIENT_STATE)
    return index


def bearer_token(scope: Scope) -> bytes:
    for name, value in scope["headers"]:
        if name == b"authorization":
            scheme, _, token = value.partition(b" ")
            return token.strip() if scheme.lower() == b"bearer" else b""
    return b""


def matching(keys: tuple[bytes, ...], token: bytes) -> int:
    """The index of the key `token` is, or -1. Every key is compared, so the time taken tells
    nothing about which key came close."""
    matched = -1
    for index, key in enumerate(keys):
        if hmac.compare_digest(token, key):
            matched = index
    return matched


def refusal(path: str, admin_keys: tuple[bytes, ...]) -> GatewayError:
    if path in ADMIN_PATHS and not admin_keys:
        return GatewayError(
            403,
            f"{path} is disabled: it needs a key, and none is configured "
            "(set admin_keys_env or api_keys_env)",
            type="permission_error",
            code="admin_disabled",
        )
    whose = "an admin key" if path in ADMIN_PATHS else "a valid client key"
    return GatewayError(
        401,
        f"{whose} is required: send it as 'Authorization: Bearer <key>'",
        code="invalid_api_key",
        headers={"www-authenticate": "Bearer"},
    )


class ClientKeys:
    def __init__(
        self, app: ASGIApp, keys: tuple[bytes, ...], admin_keys: tuple[bytes, ...] = ()
    ) -> None:
        self.app = app
        self.keys = keys
        self.admin_keys = admin_keys

    def needed(self, path: str) -> tuple[bytes, ...] | None:
        """The keys one of which `path` needs; None when it needs none."""
        if path in ADMIN_PATHS:
            return self.admin_keys  # empty: no key opens it
        if path in OPEN_PATHS or not self.keys:
            return None
        return self.keys

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] == "http":
            keys = self.needed(scope["path"])
            if keys is not None:
                index = matching(keys, bearer_token(scope))
                if index < 0:
                    error = refusal(scope["path"], self.admin_keys)
                    await error.response()(scope, receive, send)
                    return
                if keys is self.keys:
                    scope.setdefault("state", {})[CLIENT_STATE] = index
        await self.app(scope, receive, send)
