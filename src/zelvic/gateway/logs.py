"""The gateway's standard error: every line, a request's or a log record's (its own and the HTTP
server's), in one format (time, then what happened), written by one thread from one bounded
queue. Every field that may hold what a client sent is escaped, so that one event is always one
line and no control character reaches the terminal."""

from __future__ import annotations

import logging
import re
import sys
import threading
import time
from collections import deque
from collections.abc import Callable
from typing import TextIO

# Lines waiting for the writer; past this, lines are dropped (and counted) rather than held:
# a standard error nobody reads must not grow the process.
MAX_PENDING_LINES = 10_000
# Anything but visible ASCII: spaces (which separate fields), control characters, and the
# Unicode line and paragraph separators among the rest; and the backslash that escapes.
UNSAFE = re.compile(r"[^\x21-\x5b\x5d-\x7e]")


def escaped(text: str) -> str:
    """`text` as one field of a line: every unsafe character as a backslash escape."""
    if text.isascii() and text.isprintable() and " " not in text and "\\" not in text:
        return text  # the common case, without the regular expression
    return UNSAFE.sub(escape_character, text)


def escaped_text(text: str) -> str:
    """A message: spaces stay, every other unsafe character is escaped."""
    if text.isascii() and text.isprintable() and "\\" not in text:
        return text
    return " ".join(escaped(word) for word in text.split(" "))


def escape_character(match: re.Match[str]) -> str:
    code = ord(match.group())
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}"


class BatchedWriter:
    """The lines' queue and writer: the loop only appends a line; a thread writes what gathered
    every `interval` seconds in one write. Going through `logging` for every request cost a
    fifth of the gateway's time at a few thousand requests per second. At most `max_pending`
    lines wait; the ones past it are dropped, counted (`on_drop`) and reported by a line."""

    def __init__(
        self,
        stream: TextIO = sys.stderr,
        interval: float = 0.05,
        max_pending: int = MAX_PENDING_LINES,
        on_drop: Callable[[], None] | None = None,
    ) -> None:
        self.stream = stream
        self.interval = interval
        self.max_pending = max_pending
        self.on_drop = on_drop
        self.lines: deque[str] = deque()
        self.dropped = 0  # since the last report
        self.stamp = (0, "")  # the current second and its text, made once a second
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, name="zelvic-log-writer", daemon=True)
        self.thread.start()

    def now(self) -> str:
        now = int(time.time())
        if now != self.stamp[0]:
            self.stamp = (now, time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(now)))
        return self.stamp[1]

    def __call__(self, line: str) -> None:
        """Queues one line (without its end); the time is put in front."""
        if len(self.lines) >= self.max_pending:
            self.dropped += 1
            if self.on_drop is not None:
                self.on_drop()
            return
        self.lines.append(f"{self.now()} {line}\n")

    def run(self) -> None:
        while not self.stopping.wait(self.interval):
            self.flush()
        self.flush()

    def flush(self) -> None:
        batch = []
        while self.lines:
            batch.append(self.lines.popleft())
        if self.dropped:
            dropped, self.dropped = self.dropped, 0
            batch.append(f"{self.now()} WARNING {dropped} log lines dropped: standard error ")
            batch.append("did not keep up\n")
        if batch:
            self.stream.write("".join(batch))
            self.stream.flush()

    def close(self) -> None:
        self.stopping.set()
        self.thread.join(5)


class LineHandler(logging.Handler):
    """Log records as lines of the writer: `LEVEL message`, the message escaped (a traceback
    follows on lines of its own: it is the program's, not a client's)."""

    def __init__(self, writer: BatchedWriter) -> None:
        super().__init__()
        self.writer = writer

    def emit(self, record: logging.LogRecord) -> None:
        try:
            line = f"{record.levelname} {escaped_text(record.getMessage())}"
            if record.exc_info:
                trace = logging.Formatter().formatException(record.exc_info)
                line += "".join(f"\n{escaped_text(part)}" for part in trace.split("\n"))
            self.writer(line)
        except Exception:  # a record that cannot be formatted must not break its caller
            self.handleError(record)


# The loggers whose records go to standard error: the gateway's own, and the HTTP server's.
LOGGERS = {"zelvic": logging.INFO, "uvicorn": logging.WARNING}


def start_logging(writer: BatchedWriter) -> Callable[[], None]:
    """Sends the gateway's and the HTTP server's records to `writer`; returns the undoing."""
    handler = LineHandler(writer)
    saved = []
    for name, level in LOGGERS.items():
        logger = logging.getLogger(name)
        saved.append((logger, logger.level, logger.propagate))
        logger.addHandler(handler)
        logger.setLevel(level)
        logger.propagate = False

    def stop() -> None:
        for logger, level, propagate in saved:
            logger.removeHandler(handler)
            logger.setLevel(level)
            logger.propagate = propagate

    return stop
