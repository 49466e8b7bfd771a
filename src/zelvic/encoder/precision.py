"""The encoder graph at each precision, built once and kept in the user cache folder.

fp32 is the checkpoint as trained. int8 is made from the fp32 graph by onnxruntime's dynamic
quantisation: weights stored as int8 per output channel, activations quantised per batch at
run time, one scale per batch. Each layer's two output products (attention output and
feed-forward output) stay fp32: their inputs carry the [CLS] token's activations, several times
the other tokens' range, and one int8 scale for both costs more accuracy there than in any
other product (docs/training.md).
"""

from __future__ import annotations

import contextlib
import logging
import os
import tempfile
from collections.abc import Iterator
from pathlib import Path
from types import ModuleType

from zelvic.encoder.cache import cached_bytes
from zelvic.encoder.graph import GRAPH_VERSION, EncoderShape, build_encoder_graph
from zelvic.extras import require

PRECISIONS = ("fp32", "int8")
# Node-name suffix of the products int8 leaves in fp32: attention.output.dense and output.dense.
KEPT_FP32 = ".output.dense.matmul"


def check_precision(precision: str) -> str:
    if precision not in PRECISIONS:
        known = ", ".join(PRECISIONS)
        raise ValueError(f"unknown encoder precision '{precision}' (known: {known})")
    return precision


def graph_path(folder: Path, weights_sha256: str, precision: str) -> Path:
    """Where the graph made from these weights at this precision is cached."""
    name = f"encoder-{weights_sha256[:16]}-g{GRAPH_VERSION}-{precision}"
    if precision != "fp32":  # made by onnxruntime's quantiser, whose output may change
        name += f"-ort{require('onnxruntime', 'encoder').__version__}"
    return folder / f"{name}.onnx"


def fp32_graph(weights_file: Path, shape: EncoderShape) -> bytes:
    load_file = require("safetensors.numpy", "encoder").load_file
    return build_encoder_graph(load_file(str(weights_file)), shape)


def int8_graph(fp32: bytes) -> bytes:
    onnx = require("onnx", "encoder")
    quantization = require("onnxruntime.quantization", "encoder")
    with tempfile.TemporaryDirectory(prefix="zelvic-quantise-") as scratch:
        source, target = Path(scratch, "fp32.onnx"), Path(scratch, "int8.onnx")
        source.write_bytes(fp32)
        keep = [n.name for n in onnx.load(str(source)).graph.node if n.name.endswith(KEPT_FP32)]
        # The quantiser logs advice meant for image models.
        with quiet(quantization):
            quantization.quantize_dynamic(
                str(source),
                str(target),
                weight_type=quantization.QuantType.QInt8,
                per_channel=True,
                op_types_to_quantize=["MatMul"],
                nodes_to_exclude=keep,
            )
        return target.read_bytes()


@contextlib.contextmanager
def quiet(package: ModuleType) -> Iterator[None]:
    """Drops the warnings and lesser records of one package while the block runs, whether it
    logs through its own loggers or, as the quantiser does, through the root logger; every
    other record, from any thread, still goes out."""
    folder = os.path.dirname(package.__file__ or "") + os.sep
    root, own = logging.getLogger(), logging.getLogger(package.__name__)

    def not_from_package(record: logging.LogRecord) -> bool:
        return record.levelno > logging.WARNING or not record.pathname.startswith(folder)

    level = own.level
    root.addFilter(not_from_package)
    own.setLevel(logging.ERROR)
    try:
        yield
    finally:
        root.removeFilter(not_from_package)
        own.setLevel(level)


def encoder_graph(
    weights_file: Path, weights_sha256: str, shape: EncoderShape, precision: str, folder: Path
) -> bytes:
    """The serialised graph at `precision`, from the cache or built (and cached) now."""
    check_precision(precision)
    fp32_path = graph_path(folder, weights_sha256, "fp32")

    def fp32() -> bytes:
        return cached_bytes(fp32_path, lambda: fp32_graph(weights_file, shape))

    if precision == "fp32":
        return fp32()
    return cached_bytes(graph_path(folder, weights_sha256, precision), lambda: int8_graph(fp32()))
