"""The files a grading run writes: the graded prompts (what `zelvic train --scores` reads) and,
beside them, the prompts some answer of which stayed ungraded. Both are appended one prompt
at a time and read back when a run starts, so that a run that stopped carries on where it left
off and grades nothing twice."""

from __future__ import annotations

import json
import os
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any, TextIO

from zelvic.toolkit.data import read_prompts

INDEX = "prompt_index"  # the prompt's place among the input's prompts (0-based)


def ungraded_path(output: str) -> str:
    """`graded.jsonl` -> `graded.ungraded.jsonl`."""
    root, extension = os.path.splitext(output)
    return f"{root}.ungraded{extension or '.jsonl'}"


def finished_rows(path: str) -> list[dict[str, Any]]:
    """The rows a run wrote to `path` (none when it does not exist). A last line cut short by a
    stop mid-write is dropped from the file, so that the run appends whole lines after it."""
    if not os.path.exists(path):
        return []
    with open(path, "rb+") as stream:
        data = stream.read()
        end = data.rfind(b"\n") + 1
        if end < len(data):
            stream.truncate(end)
    return read_prompts(path)


def finished_indices(rows: list[dict[str, Any]], texts: list[str], path: str) -> set[int]:
    """The input prompts the rows stand for, checked against the input's texts: an output made
    from other prompts is an error, never silently mixed."""
    done = set()
    for row in rows:
        index = row.get(INDEX)
        if not isinstance(index, int) or isinstance(index, bool):
            raise ValueError(f"{path}: a row has no '{INDEX}': was it written by grade?")
        if not 0 <= index < len(texts) or row.get("prompt") != texts[index]:
            raise ValueError(
                f"{path}: prompt {index} differs from the input's: it was graded from other "
                "prompts (write to a new output)"
            )
        done.add(index)
    return done


class Appender:
    """Appends rows as JSON Lines, each flushed as soon as it is written; the file of ungraded
    prompts is made only when there is one."""

    def __init__(self, output: str) -> None:
        self.paths = {False: output, True: ungraded_path(output)}
        self.streams: dict[bool, TextIO] = {}

    def write(self, row: dict[str, Any]) -> None:
        key = bool(row.get("ungraded"))
        if key not in self.streams:
            self.streams[key] = open(self.paths[key], "a", encoding="utf-8", newline="")
        self.streams[key].write(json.dumps(row, ensure_ascii=False) + "\n")
        self.streams[key].flush()

    def close(self) -> None:
        for stream in self.streams.values():
            stream.close()


@contextmanager
def appending(output: str) -> Iterator[Appender]:
    appender = Appender(output)
    try:
        yield appender
    finally:
        appender.close()
