"""Where a model is sent: an upstream endpoint as the running code needs it (its chat URL, key,
timeout and proxy, all worked out once when the configuration is loaded) and the model name
that endpoint knows. Plain frozen records: nothing here reads the environment on a call."""

from __future__ import annotations

import netrc
import os
from collections.abc import Mapping
from dataclasses import dataclass, field
from functools import cached_property
from urllib.parse import quote, urlsplit, urlunsplit


@dataclass(frozen=True)
class Endpoint:
    """An OpenAI-compatible endpoint. `proxy` is the proxy URL requests to it go through (None:
    direct), resolved from the environment's proxy variables when the configuration was loaded."""

    name: str
    chat_url: str
    api_key: str | None = field(default=None, repr=False)
    timeout_seconds: float = 60.0
    proxy: str | None = field(default=None, repr=False)  # may carry credentials

    @cached_property
    def headers(self) -> dict[str, str]:
        """The request headers every call to it sends (made once, shared by every call)."""
        headers = {"content-type": "application/json"}
        if self.api_key:
            headers["authorization"] = f"Bearer {self.api_key}"
        return headers


@dataclass(frozen=True)
class Target:
    """Where one profile model is sent: its endpoint and the model name that endpoint knows."""

    model_id: str
    endpoint: Endpoint
    upstream_model: str


def chat_url(base_url: str) -> str:
    """`base_url` with `/chat/completions` added to its path; a query it has stays."""
    url = urlsplit(base_url)
    return urlunsplit(url._replace(path=f"{url.path.rstrip('/')}/chat/completions"))


def proxy_variables(environ: Mapping[str, str]) -> dict[str, str]:
    """The `*_proxy` variables by scheme ("http", "https", "all", "no"), lower-case names
    winning over upper-case ones, as the standard library reads them."""
    proxies: dict[str, str] = {}
    for upper_first in (True, False):
        for key, value in environ.items():
            name = key.lower()
            if name.endswith("_proxy") and value and key.isupper() == upper_first:
                proxies[name.removesuffix("_proxy")] = value
    return proxies


def resolve_proxy(url: str, environ: Mapping[str, str]) -> str | None:
    """The proxy the environment's variables (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY, in
    either case) choose for `url`, or None for a direct call; a proxy without credentials in
    its URL takes those `~/.netrc` (or `$NETRC`) holds for its host. Worked out once per
    endpoint: reading the environment on every call cost the client two thread-pool round
    trips per request."""
    proxies = proxy_variables(environ)
    parts = urlsplit(url)
    if bypassed(parts.hostname or "", parts.port, proxies.get("no", "")):
        return None
    proxy = proxies.get(parts.scheme) or proxies.get("all")
    if proxy is None:
        return None
    if "://" not in proxy:
        proxy = f"http://{proxy}"
    parts = urlsplit(proxy)
    if parts.username is None and parts.hostname:
        login = netrc_login(parts.hostname, environ)
        if login is not None:
            user, password = (quote(part, safe="") for part in login)
            netloc = f"{user}:{password}@{parts.netloc}"
            proxy = urlunsplit(parts._replace(netloc=netloc))
    return proxy


def bypassed(host: str, port: int | None, no_proxy: str) -> bool:
    """Whether NO_PROXY names `host`: `*`, the host itself, or a domain it is in (`.example.com`
    or `example.com` covers `api.example.com`), each optionally with a port."""
    host = host.lower().rstrip(".")
    for entry in no_proxy.replace(" ", "").split(","):
        name, _, entry_port = entry.lower().partition(":")
        if name == "*":
            return True
        if not name or (entry_port and entry_port != str(port)):
            continue
        name = name.lstrip(".").rstrip(".")
        if host == name or host.endswith(f".{name}"):
            return True
    return False


def netrc_login(host: str, environ: Mapping[str, str]) -> tuple[str, str] | None:
    """The login and password the netrc file holds for `host`, if any."""
    path = environ.get("NETRC") or os.path.join(os.path.expanduser("~"), ".netrc")
    try:
        entry = netrc.netrc(path).authenticators(host)
    except (OSError, netrc.NetrcParseError):
        return None
    if entry is None:
        return None
    login, _, password = entry
    return login, password or ""
