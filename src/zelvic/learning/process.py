"""A refit of a lineage run in a process of its own, at a lower priority: its minutes of numpy
and Python never take the interpreter lock (nor much of a core) from whoever started it, such
as a gateway serving requests. The process opens its own connection to the store."""

from __future__ import annotations

import multiprocessing
import os
import traceback
from multiprocessing.connection import Connection

from zelvic.learning.refits import RefitResult, refit_lineage
from zelvic.store import Store, StoreError
from zelvic.store.url import StoreURL
from zelvic.toolkit.refit import RefitSettings

NICENESS = 10  # below the gateway's own threads


def refit_context() -> multiprocessing.context.ForkServerContext:
    """Children forked from a small server process started once (never from the caller, whose
    threads and memory a fork would copy), which has imported the refit already: a refit's
    process starts in milliseconds, without an interpreter's start-up."""
    context = multiprocessing.get_context("forkserver")
    assert isinstance(context, multiprocessing.context.ForkServerContext)
    context.set_forkserver_preload([__name__])
    return context


class RefitProcess:
    """One refit in a child process (`refit_context`). `wait` blocks until its result; `stop`
    ends it early (a refit cut short writes nothing: its one transaction is never
    committed)."""

    def __init__(self, url: StoreURL, lineage: str, settings: RefitSettings) -> None:
        context = refit_context()
        self.receiving, sending = context.Pipe(duplex=False)
        self.process = context.Process(
            target=run, args=(sending, url, lineage, settings), name="zelvic-refit", daemon=True
        )
        self.process.start()
        try:
            os.setpriority(os.PRIO_PROCESS, self.process.pid or 0, NICENESS)
        except OSError:
            pass  # run at the parent's priority
        sending.close()  # the child's end: recv fails at once if the child dies without a word
        self.lineage = lineage
        self.trace: str | None = None  # a fault's traceback, from the child

    def wait(self) -> RefitResult:
        """The refit's result (blocks); a process that died without one is a failed refit."""
        try:
            result, self.trace = self.receiving.recv()
        except (EOFError, OSError):
            self.process.join()
            code = self.process.exitcode
            return RefitResult(
                "failed", f"the refit's process ended with status {code}", self.lineage
            )
        finally:
            self.receiving.close()
        self.process.join()
        assert isinstance(result, RefitResult)
        return result

    def stop(self) -> None:
        if self.process.is_alive():
            self.process.terminate()


def run(sending: Connection, url: StoreURL, lineage: str, settings: RefitSettings) -> None:
    """The child: the refit, its result sent back as (result, traceback of a fault or None)."""
    trace = None
    try:
        with Store.open(url) as store:
            result = refit_lineage(store, lineage, settings)
    except StoreError as error:
        result = RefitResult("failed", str(error), lineage)
    except Exception as error:  # a fault: its traceback goes to the parent's log
        result = RefitResult("failed", f"internal error ({type(error).__name__})", lineage)
        trace = traceback.format_exc()
    sending.send((result, trace))
    sending.close()
