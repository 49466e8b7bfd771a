"""Profiles on disk: the format follows the file extension."""

from __future__ import annotations

import json
import os
from typing import Any

from zelvic_core_ext import Router, RouterProfile

JSON_SUFFIXES = (".json",)
MSGPACK_SUFFIXES = (".msgpack", ".mpk", ".mp")


class ProfileFormatError(ValueError):
    """The file extension names no profile format."""


def profile_format(path: str | os.PathLike[str]) -> str:
    """ "json" or "msgpack", from the extension of `path`."""
    suffix = os.path.splitext(os.fspath(path))[1].lower()
    if suffix in JSON_SUFFIXES:
        return "json"
    if suffix in MSGPACK_SUFFIXES:
        return "msgpack"
    known = ", ".join(JSON_SUFFIXES + MSGPACK_SUFFIXES)
    raise ProfileFormatError(f"unknown profile format for {os.fspath(path)!r} (use one of {known})")


def load_profile(path: str | os.PathLike[str]) -> RouterProfile:
    """Loads a JSON or MessagePack profile; does not validate it."""
    if profile_format(path) == "json":
        return RouterProfile.from_json_file(os.fspath(path))
    return RouterProfile.from_msgpack_file(os.fspath(path))


def load_router(path: str | os.PathLike[str]) -> Router:
    """Builds a router from a JSON or MessagePack profile file."""
    if profile_format(path) == "json":
        return Router.from_json_file(os.fspath(path))
    return Router.from_msgpack_file(os.fspath(path))


def save_profile(profile: RouterProfile, path: str | os.PathLike[str]) -> None:
    """Saves in the format the extension names, replacing an existing file atomically."""
    if profile_format(path) == "json":
        profile.to_json_file(os.fspath(path))
    else:
        profile.to_msgpack_file(os.fspath(path))


def profile_document(profile: RouterProfile) -> dict[str, Any]:
    """The whole profile as plain Python data (the JSON document), centres and models included."""
    return json.loads(profile.to_json_string())


def profile_from_document(doc: dict[str, Any]) -> RouterProfile:
    """The profile a JSON document describes, validated: a built profile must be usable."""
    profile = RouterProfile.from_json_string(json.dumps(doc))
    profile.validate()
    return profile


def router_for(profile: RouterProfile) -> Router:
    """A router over a profile held in memory (routers are built from a serialised form)."""
    return Router.from_json_string(profile.to_json_string())
