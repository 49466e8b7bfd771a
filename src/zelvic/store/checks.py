"""The checks records make of their fields when they are built (StoreInvalid, one line naming
the field), so that a value the databases cannot hold is refused by the code that made it,
never found by the writer in a batch of other clients' rows. The bounds are those both
databases take: 64-bit integers (32-bit where the column is INTEGER), finite floats (SQLite
would store NaN as NULL), non-empty ids. Messages never quote the value: it may be anything."""

from __future__ import annotations

import math
import re
from datetime import date
from typing import Any

import numpy as np

from zelvic.store.errors import StoreInvalid

INT64_MAX = 2**63 - 1
INT32_MAX = 2**31 - 1
BOUND_NAMES: dict[float, str] = {INT64_MAX: "2^63-1", INT32_MAX: "2^31-1"}
DAY = re.compile(r"\d{4}-\d{2}-\d{2}")


def bound(value: float) -> str:
    return BOUND_NAMES.get(value) or f"{value:g}"


def text(
    record: str, name: str, value: Any, *, optional: bool = False, empty: bool = False
) -> None:
    """A string: non-empty unless `empty`; None too if `optional`."""
    if value is None and optional:
        return
    if not isinstance(value, str) or not (empty or value):
        kind = "a string" if empty else "a non-empty string"
        raise StoreInvalid(f"{record}: {name} must be {kind}{' or none' if optional else ''}")


def whole(
    record: str,
    name: str,
    value: Any,
    *,
    optional: bool = False,
    minimum: int = 0,
    maximum: int = INT64_MAX,
) -> None:
    """An integer (not a boolean) in [minimum, maximum]; None too if `optional`."""
    if value is None and optional:
        return
    if isinstance(value, bool) or not isinstance(value, int) or not minimum <= value <= maximum:
        raise StoreInvalid(
            f"{record}: {name} must be a whole number from {bound(minimum)} to {bound(maximum)}"
            f"{' or none' if optional else ''}"
        )


def real(
    record: str,
    name: str,
    value: Any,
    *,
    optional: bool = False,
    minimum: float = -math.inf,
    maximum: float = math.inf,
) -> None:
    """A finite number (not a boolean) in [minimum, maximum]; None too if `optional`."""
    if value is None and optional:
        return
    try:
        number = float(value) if isinstance(value, int | float) else math.nan
    except OverflowError:  # an integer beyond any float
        number = math.nan
    if isinstance(value, bool) or not (math.isfinite(number) and minimum <= number <= maximum):
        if minimum == -math.inf and maximum == math.inf:
            rule = "a finite number"
        elif maximum == math.inf:
            rule = f"a finite number, {bound(minimum)} or more"
        else:
            rule = f"a number in [{bound(minimum)}, {bound(maximum)}]"
        raise StoreInvalid(f"{record}: {name} must be {rule}{' or none' if optional else ''}")


def day(record: str, name: str, value: Any) -> None:
    """A UTC day as YYYY-MM-DD."""
    try:
        valid = isinstance(value, str) and bool(DAY.fullmatch(value))
        valid = valid and bool(date.fromisoformat(value))
    except ValueError:
        valid = False
    if not valid:
        raise StoreInvalid(f"{record}: {name} must be a day as YYYY-MM-DD")


def one_of(record: str, name: str, value: Any, allowed: tuple[str, ...]) -> None:
    if value not in allowed:
        raise StoreInvalid(f"{record}: {name} must be one of {', '.join(allowed)}")


def names(record: str, name: str, value: Any) -> None:
    """A tuple of at least one non-empty string."""
    if not isinstance(value, tuple) or not value:
        raise StoreInvalid(f"{record}: {name} must be a tuple of at least one model id")
    for item in value:
        text(record, name, item)


def vector(record: str, name: str, value: Any) -> None:
    """One non-empty vector of numbers, finite as 32-bit floats (the way it is stored)."""
    try:
        array = np.asarray(value)
    except (TypeError, ValueError):  # ragged rows, objects that are no numbers
        array = np.zeros((0,))
    valid = array.ndim == 1 and array.size > 0 and array.dtype.kind in "fiu"
    if valid:
        with np.errstate(over="ignore"):
            valid = bool(np.isfinite(array.astype(np.float32)).all())
    if not valid:
        raise StoreInvalid(f"{record}: {name} must be one non-empty vector of finite numbers")
