"""The encoder as an ONNX graph, built from the checkpoint's weight arrays with the `onnx` package.

The graph is written in plain ONNX operators, laid out as a BERT export usually is, so that
onnxruntime's graph optimiser can fuse it at load (the erf GELU with its bias, the attention
scale into its product). Inputs are the tokenizer's `input_ids` and
`attention_mask` (batch x length, int64); the output `embedding` (batch x 384, float32) is the
mean of the last layer over the unmasked tokens, scaled to unit length.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:
    from onnx import NodeProto, TensorProto

# Bumped whenever the graph below changes, so that cached graphs of an older layout are rebuilt.
GRAPH_VERSION = 1
OPSET = 17  # the first with a LayerNormalization operator
INPUTS = ("input_ids", "attention_mask")
OUTPUT = "embedding"


@dataclass(frozen=True)
class EncoderShape:
    n_layers: int
    n_heads: int
    layer_norm_eps: float = 1e-12


MINILM_SHAPE = EncoderShape(n_layers=6, n_heads=12)


class GraphWriter:
    """Nodes and initializers of one graph, with fresh names for intermediate values."""

    def __init__(self) -> None:
        from onnx import helper, numpy_helper

        self.helper = helper
        self.numpy_helper = numpy_helper
        self.nodes: list[NodeProto] = []
        self.initializers: list[TensorProto] = []
        self.count = 0

    def const(self, name: str, value: np.ndarray) -> str:
        self.initializers.append(self.numpy_helper.from_array(np.ascontiguousarray(value), name))
        return name

    def op(self, op_type: str, inputs: list[str], name: str | None = None, **attrs: Any) -> str:
        """Appends a node; its output (and the node) is called `name`, or a fresh name."""
        self.count += 1
        out = name or f"{op_type.lower()}_{self.count}"
        self.nodes.append(self.helper.make_node(op_type, inputs, [out], name=out, **attrs))
        return out


def build_encoder_graph(
    weights: Mapping[str, np.ndarray], shape: EncoderShape = MINILM_SHAPE
) -> bytes:
    """The serialised ONNX model of a BERT encoder with mean pooling and unit-length output,
    over weight arrays named as in the published checkpoint (`embeddings.*`,
    `encoder.layer.{i}.*`)."""
    from onnx import TensorProto, checker, helper

    def w(name: str) -> np.ndarray:
        if name not in weights:
            raise ValueError(f"the encoder weights have no tensor '{name}'")
        return np.asarray(weights[name], dtype=np.float32)

    g = GraphWriter()
    dim = w("embeddings.word_embeddings.weight").shape[1]
    if dim % shape.n_heads:
        raise ValueError(f"hidden size {dim} does not split into {shape.n_heads} heads")
    head_dim = dim // shape.n_heads
    eps = shape.layer_norm_eps

    def dense(x: str, prefix: str) -> str:
        # Weights stored transposed (in x out), so the product is a plain MatMul then the bias.
        weight = g.const(f"{prefix}.weight_t", w(f"{prefix}.weight").T)
        bias = g.const(f"{prefix}.bias", w(f"{prefix}.bias"))
        return g.op("Add", [g.op("MatMul", [x, weight], f"{prefix}.matmul"), bias])

    def layer_norm(x: str, prefix: str) -> str:
        scale = g.const(f"{prefix}.weight", w(f"{prefix}.weight"))
        bias = g.const(f"{prefix}.bias", w(f"{prefix}.bias"))
        return g.op("LayerNormalization", [x, scale, bias], axis=-1, epsilon=eps)

    # Embeddings: token + position + token type 0 (the tokenizer gives one segment only).
    word = g.const("embeddings.word_embeddings.weight", w("embeddings.word_embeddings.weight"))
    position = g.const(
        "embeddings.position_embeddings.weight", w("embeddings.position_embeddings.weight")
    )
    token_type = g.const("embeddings.token_type_0", w("embeddings.token_type_embeddings.weight")[0])
    zero = g.const("zero_i64", np.array([0], dtype=np.int64))
    one = g.const("one_i64", np.array([1], dtype=np.int64))
    ids_shape = g.op("Shape", ["input_ids"])
    length = g.op("Gather", [ids_shape, one], axis=0)  # shape [1]
    positions = g.op("Slice", [position, zero, length, zero])
    x = g.op("Add", [g.op("Gather", [word, "input_ids"], axis=0), positions])
    x = g.op("Add", [x, token_type])
    x = layer_norm(x, "embeddings.LayerNorm")

    # Padded keys get a large negative score, so that softmax gives them no weight.
    axis_1 = g.const("axis_1", np.array([1], np.int64))
    axis_2 = g.const("axis_2", np.array([2], np.int64))
    mask_4d = g.op("Unsqueeze", [g.op("Unsqueeze", ["attention_mask", axis_1]), axis_2])
    one_f = g.const("one_f32", np.array(1.0, np.float32))
    padded = g.op("Sub", [one_f, g.op("Cast", [mask_4d], to=TensorProto.FLOAT)])
    key_bias = g.op("Mul", [padded, g.const("mask_fill", np.array(-1e4, np.float32))])

    split_shape = g.const("split_heads", np.array([0, 0, shape.n_heads, head_dim], np.int64))
    merge_shape = g.const("merge_heads", np.array([0, 0, dim], np.int64))
    sqrt_head_dim = g.const("sqrt_head_dim", np.array(np.sqrt(head_dim), np.float32))
    sqrt2 = g.const("sqrt2", np.array(np.sqrt(2.0), np.float32))
    half = g.const("half", np.array(0.5, np.float32))

    for i in range(shape.n_layers):
        p = f"encoder.layer.{i}"
        q = g.op("Reshape", [dense(x, f"{p}.attention.self.query"), split_shape])
        k = g.op("Reshape", [dense(x, f"{p}.attention.self.key"), split_shape])
        v = g.op("Reshape", [dense(x, f"{p}.attention.self.value"), split_shape])
        q = g.op("Transpose", [q], perm=[0, 2, 1, 3])
        k = g.op("Transpose", [k], perm=[0, 2, 3, 1])
        v = g.op("Transpose", [v], perm=[0, 2, 1, 3])
        scores = g.op("Div", [g.op("MatMul", [q, k]), sqrt_head_dim])
        probs = g.op("Softmax", [g.op("Add", [scores, key_bias])], axis=-1)
        context = g.op("Transpose", [g.op("MatMul", [probs, v])], perm=[0, 2, 1, 3])
        context = g.op("Reshape", [context, merge_shape])
        attended = dense(context, f"{p}.attention.output.dense")
        x = layer_norm(g.op("Add", [attended, x]), f"{p}.attention.output.LayerNorm")
        hidden = dense(x, f"{p}.intermediate.dense")
        # Exact (erf) GELU, as the checkpoint was trained with.
        erf = g.op("Erf", [g.op("Div", [hidden, sqrt2])])
        gelu = g.op("Mul", [g.op("Mul", [hidden, g.op("Add", [erf, one_f])]), half])
        x = layer_norm(g.op("Add", [dense(gelu, f"{p}.output.dense"), x]), f"{p}.output.LayerNorm")

    # Mean over the unmasked tokens, then unit length.
    mask_f = g.op("Cast", ["attention_mask"], to=TensorProto.FLOAT)
    weights_3d = g.op("Unsqueeze", [mask_f, axis_2])
    summed = g.op("ReduceSum", [g.op("Mul", [x, weights_3d]), axis_1], keepdims=0)
    counts = g.op("ReduceSum", [weights_3d, axis_1], keepdims=0)
    counts = g.op("Max", [counts, g.const("min_count", np.array(1e-9, np.float32))])
    pooled = g.op("Div", [summed, counts])
    norm = g.op("ReduceL2", [pooled], axes=[-1], keepdims=1)  # axes an attribute until opset 18
    norm = g.op("Max", [norm, g.const("min_norm", np.array(1e-12, np.float32))])
    g.op("Div", [pooled, norm], name=OUTPUT)

    graph = helper.make_graph(
        g.nodes,
        "sentence_encoder",
        [
            helper.make_tensor_value_info(name, TensorProto.INT64, ["batch", "length"])
            for name in INPUTS
        ],
        [helper.make_tensor_value_info(OUTPUT, TensorProto.FLOAT, ["batch", dim])],
        g.initializers,
    )
    model = helper.make_model(
        graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="zelvic"
    )
    model.ir_version = 8  # readable by every onnxruntime that supports opset 17
    checker.check_model(model)
    serialized: bytes = model.SerializeToString()
    return serialized
