"""Keys: when the configuration names client keys, every path but the probes needs one of them
as a bearer token, and the request is its client's (`client_of`); the admin paths always need a
key (the admin keys, else the client keys) and are refused when neither is configured. With
admin keys configured, `/metrics` (every client's spend, budgets and biases) and the dashboard
need one of them too, and `/v1/feedback` takes one besides the clients' keys (an operator's
outcome of any decision). Keys are compared in constant time and never logged or echoed.

A refused request's body is never read: its answer says `connection: close`, so the connection
is freed at once instead of waiting for a body nobody will read."""

from __future__ import annotations

import hmac
from collections.abc import Sequence

from starlette.types import ASGIApp, Receive, Scope, Send

from zelvic.config.settings import ANONYMOUS, Client
from zelvic.gateway.errors import GatewayError

# Orchestrators probe these without credentials.
OPEN_PATHS = frozenset({"/healthz", "/readyz"})
ADMIN_PATHS = frozenset({"/admin/reload"})
# Paths for operators: an admin key when admin keys are configured, else as any other path.
OPERATOR_PATHS = frozenset({"/metrics", "/dashboard"})
# Paths that take an admin key besides the client keys.
ADMIN_OR_CLIENT_PATHS = frozenset({"/v1/feedback"})
# Where a request's scope holds its client, and whether it came with an admin key.
CLIENT_KEY = "zelvic.client"
ADMIN_KEY = "zelvic.admin"


def client_of(scope: Scope) -> Client:
    """The client a request came as: the one whose key it sent, else `ANONYMOUS`."""
    client: Client = scope.get(CLIENT_KEY, ANONYMOUS)
    return client


def is_admin(scope: Scope) -> bool:
    return bool(scope.get(ADMIN_KEY, False))


def bearer_token(scope: Scope) -> bytes:
    for name, value in scope["headers"]:
        if name == b"authorization":
            scheme, _, token = value.partition(b" ")
            return token.strip() if scheme.lower() == b"bearer" else b""
    return b""


def matching(keys: Sequence[bytes], token: bytes) -> int:
    """The index of the key `token` is, or -1. Every key is compared, so the time taken tells
    nothing about which key came close."""
    matched = -1
    for index, key in enumerate(keys):
        if hmac.compare_digest(token, key):
            matched = index
    return matched


def refusal(path: str, admin: bool, configured: bool) -> GatewayError:
    if admin and not configured:
        return GatewayError(
            403,
            f"{path} is disabled: it needs a key, and none is configured "
            "(set admin_keys_env or api_keys_env)",
            type="permission_error",
            code="admin_disabled",
            headers={"connection": "close"},
        )
    whose = "an admin key" if admin else "a valid client key"
    return GatewayError(
        401,
        f"{whose} is required: send it as 'Authorization: Bearer <key>'",
        code="invalid_api_key",
        headers={"www-authenticate": "Bearer", "connection": "close"},
    )


class ClientKeys:
    """ASGI middleware: checks the key a path needs and puts the request's client (and whether
    it came with an admin key) in its scope. An operator path also opens to a request an
    earlier middleware marked as an admin's (the dashboard's signed-in browser)."""

    def __init__(
        self,
        app: ASGIApp,
        clients: Sequence[Client],
        admin_keys: Sequence[bytes] = (),
    ) -> None:
        self.app = app
        self.clients = tuple(clients)
        self.keys = tuple(client.key for client in self.clients)
        self.own_admin_keys = tuple(admin_keys)
        # The keys the admin paths take: the admin keys, else the client keys.
        self.admin_keys = self.own_admin_keys or self.keys

    def check(self, scope: Scope) -> GatewayError | None:
        """Sets the request's client and admin mark; the refusal when its key does not do."""
        path = scope["path"]
        if path in OPEN_PATHS:
            return None
        token = bearer_token(scope) if self.keys or self.admin_keys else b""
        admin_path = path in ADMIN_PATHS or (path in OPERATOR_PATHS and self.own_admin_keys)
        if admin_path:
            if self.admin_keys and matching(self.admin_keys, token) >= 0:
                scope[ADMIN_KEY] = True
                return None
            if path in OPERATOR_PATHS and scope.get(ADMIN_KEY):
                return None  # signed in another way (the dashboard's cookie)
            return refusal(path, admin=True, configured=bool(self.admin_keys))
        if path in ADMIN_OR_CLIENT_PATHS and self.own_admin_keys:
            if matching(self.own_admin_keys, token) >= 0:
                scope[ADMIN_KEY] = True
                return None
        if not self.keys:
            return None
        index = matching(self.keys, token)
        if index < 0:
            return refusal(path, admin=False, configured=True)
        scope[CLIENT_KEY] = self.clients[index]
        return None

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] == "http":
            error = self.check(scope)
            if error is not None:
                await error.response()(scope, receive, send)
                return
        await self.app(scope, receive, send)
