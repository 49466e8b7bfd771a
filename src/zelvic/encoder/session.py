"""An onnxruntime session over an encoder graph, with its thread pool sized by one setting.

`threads` sizes onnxruntime's intra-op pool (the calling thread counts as one of them); the
inter-op pool is not used (sequential execution), and no BLAS pool runs during inference.
onnxruntime's graph optimiser fuses the plain graph at load (the GELU with its bias, the
attention scale into its product). A session may be run from several threads at once.
"""

from __future__ import annotations

import operator
import os

import numpy as np

from zelvic.encoder.graph import OUTPUT
from zelvic.extras import require


def default_threads() -> int:
    """The cores this process may run on (its CPU affinity), not the machine's core count."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # platforms without affinity masks
        return os.cpu_count() or 1


def check_threads(threads: int | None) -> int:
    if threads is None:
        return default_threads()
    try:
        count = operator.index(threads)  # Python or NumPy integers, not floats
    except TypeError:
        count = 0
    if isinstance(threads, bool) or count < 1:
        raise ValueError(f"encoder threads must be a positive integer, got {threads!r}")
    return count


class EncoderSession:
    """Runs the graph: (input_ids, attention_mask) batches to unit-length float32 rows."""

    def __init__(self, graph: bytes, threads: int) -> None:
        ort = require("onnxruntime", "encoder")
        options = ort.SessionOptions()
        options.intra_op_num_threads = threads
        options.inter_op_num_threads = 1
        options.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
        options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
        options.log_severity_level = 3  # errors only: fusion notes are not for the user
        self.session = ort.InferenceSession(
            graph, sess_options=options, providers=["CPUExecutionProvider"]
        )

    def run(self, input_ids: np.ndarray, attention_mask: np.ndarray) -> np.ndarray:
        feed = {"input_ids": input_ids, "attention_mask": attention_mask}
        vectors: np.ndarray = self.session.run([OUTPUT], feed)[0]
        return vectors
