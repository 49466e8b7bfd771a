"""Argument sets shared by several commands, as argparse parents, and their conversions."""

from __future__ import annotations

import argparse
import os

from zelvic.encoder.precision import PRECISIONS


def profile_option() -> argparse.ArgumentParser:
    parent = argparse.ArgumentParser(add_help=False)
    parent.add_argument("--profile", required=True, help="profile file (.json or .msgpack)")
    return parent


def routing_options() -> argparse.ArgumentParser:
    """--cost-bias and --models: how one routing decision is asked for."""
    parent = argparse.ArgumentParser(add_help=False)
    parent.add_argument(
        "--cost-bias",
        type=float,
        default=None,
        help="0 favours accuracy, 1 favours price (default: the profile's default_cost_preference)",
    )
    parent.add_argument("--models", default="", help="comma-separated model ids to choose from")
    return parent


def encoder_options() -> argparse.ArgumentParser:
    """How texts are embedded: the encoder's precision and threads."""
    parent = argparse.ArgumentParser(add_help=False)
    parent.add_argument(
        "--precision",
        choices=PRECISIONS,
        default="fp32",
        help="encoder weights: fp32 (reference) or int8 (faster, see docs/training.md)",
    )
    parent.add_argument(
        "--threads",
        type=positive_int,
        default=None,
        help="encoder threads (default: the cores this process may use)",
    )
    return parent


def labelled_options() -> argparse.ArgumentParser:
    """A labelled sample: embeddings and the graded prompts they were made from, row for row."""
    parent = argparse.ArgumentParser(add_help=False)
    parent.add_argument("--embeddings", required=True, help=".npy file, one row per prompt")
    parent.add_argument("--scores", required=True, help="JSON Lines prompts with 'scores'")
    return parent


def output_option() -> argparse.ArgumentParser:
    parent = argparse.ArgumentParser(add_help=False)
    parent.add_argument("-o", "--output", required=True, help="file to write")
    return parent


def model_list(text: str) -> list[str]:
    """The ids of a comma-separated --models value."""
    return [m.strip() for m in text.split(",") if m.strip()]


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got '{text}'") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {value}")
    return value


def sidecar(path: str | os.PathLike[str]) -> str:
    """Where `zelvic embed` records which model made an embeddings file."""
    return f"{os.fspath(path)}.json"
