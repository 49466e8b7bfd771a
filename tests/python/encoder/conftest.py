"""The encoder tests that need the shipped weights skip where they are not installed; weights
that are installed but damaged fail their digest check, and so the tests."""

from __future__ import annotations

import pytest

from zelvic.encoder.weights import MINILM_FILES, find_folder


@pytest.fixture(scope="session")
def minilm_installed() -> None:
    try:
        find_folder(MINILM_FILES)
    except RuntimeError as missing:  # the carrier package is not installed: nothing to test
        pytest.skip(str(missing))
