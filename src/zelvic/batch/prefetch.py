"""Reading ahead on a second thread, so that reading and decoding the next batch (pyarrow
releases the GIL) overlaps routing the current one. Measured in bench/batch_bench.py: on two
cores reading embeddings costs about as much as routing them."""

from __future__ import annotations

import threading
from collections.abc import Generator, Iterable
from queue import Empty, Full, Queue

_POLL_SECONDS = 0.1


def prefetched[T](items: Iterable[T], depth: int = 2) -> Generator[T]:
    """`items` in order, at most `depth` of them fetched ahead by a reader thread. An error
    while fetching is raised here, at the item it stopped at; leaving the loop stops the
    reader."""
    queue: Queue[tuple[bool, object]] = Queue(maxsize=depth)
    stop = threading.Event()
    done = object()

    def offer(entry: tuple[bool, object]) -> bool:
        while not stop.is_set():
            try:
                queue.put(entry, timeout=_POLL_SECONDS)
                return True
            except Full:
                continue
        return False

    def fetch() -> None:
        try:
            for item in items:
                if not offer((True, item)):
                    return
            offer((True, done))
        except BaseException as error:  # handed to the consumer, which raises it
            offer((False, error))

    reader = threading.Thread(target=fetch, name="zelvic-prefetch", daemon=True)
    reader.start()
    try:
        while True:
            try:
                ok, item = queue.get(timeout=_POLL_SECONDS)
            except Empty:
                if not reader.is_alive() and queue.empty():
                    raise RuntimeError("the reader thread stopped without a result") from None
                continue
            if not ok:
                assert isinstance(item, BaseException)
                raise item
            if item is done:
                return
            yield item  # type: ignore[misc]
    finally:
        stop.set()
        reader.join()
