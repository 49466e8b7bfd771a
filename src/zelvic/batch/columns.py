"""Arrow columns in and out of routing: the texts or embedding rows a batch holds, checked row by
row, and the four decision columns built from routing results without a dictionary per row."""

from __future__ import annotations

from collections.abc import Sequence
from operator import attrgetter

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from zelvic.batch.errors import BatchInputError
from zelvic.routing import RouteResponse

DECISION_FIELDS = (
    pa.field("selected_model", pa.string()),
    pa.field("alternatives", pa.list_(pa.string())),
    pa.field("cluster_id", pa.int64()),
    pa.field("cluster_distance", pa.float64()),
)
DECISION_COLUMNS = tuple(f.name for f in DECISION_FIELDS)

_selected = attrgetter("selected_model")
_alternatives = attrgetter("alternatives")
_cluster = attrgetter("cluster_id")
_distance = attrgetter("cluster_distance")


def as_array(column: pa.Array | pa.ChunkedArray) -> pa.Array:
    """One array for a column; a single chunk is used as is (combining would copy it)."""
    if isinstance(column, pa.ChunkedArray):
        return column.chunk(0) if column.num_chunks == 1 else column.combine_chunks()
    return column


def is_text_type(kind: pa.DataType) -> bool:
    return bool(
        pa.types.is_string(kind) or pa.types.is_large_string(kind) or kind == pa.string_view()
    )


def is_number_type(kind: pa.DataType) -> bool:
    return bool(pa.types.is_integer(kind) or pa.types.is_floating(kind))


def is_list_type(kind: pa.DataType) -> bool:
    return bool(
        pa.types.is_list(kind) or pa.types.is_large_list(kind) or pa.types.is_fixed_size_list(kind)
    )


def first_null(array: pa.Array) -> int:
    return int(np.flatnonzero(array.is_null().to_numpy(zero_copy_only=False))[0])


def texts_of(column: pa.Array | pa.ChunkedArray, name: str) -> list[str]:
    """The prompts of a text column; a missing or non-text value is an error naming its row."""
    array = as_array(column)
    if pa.types.is_null(array.type) and len(array):
        raise BatchInputError(f"column '{name}' has no text", row=0)
    if not is_text_type(array.type) and not pa.types.is_null(array.type):
        raise BatchInputError(f"column '{name}' holds {array.type} values, not text")
    if array.null_count:
        raise BatchInputError(f"column '{name}' has no text", row=first_null(array))
    texts: list[str] = array.to_pylist()
    return texts


def embeddings_of(column: pa.Array | pa.ChunkedArray, name: str, dim: int) -> np.ndarray:
    """The rows of an embedding column (lists of numbers) as one rows x `dim` array; a missing
    row, a missing value or a row of another length is an error naming the row."""
    array = as_array(column)
    if isinstance(array.type, pa.BaseExtensionType):
        array = array.storage  # e.g. a tensor column: the lists it is stored as
    if not is_list_type(array.type):
        raise BatchInputError(f"column '{name}' holds {array.type} values, not lists of numbers")
    if array.null_count:
        raise BatchInputError(f"column '{name}' has no embedding", row=first_null(array))
    lengths = pc.list_value_length(array).to_numpy(zero_copy_only=False)
    wrong = np.flatnonzero(lengths != dim)
    if wrong.size:
        row = int(wrong[0])
        raise BatchInputError(
            f"embedding in column '{name}' has {lengths[row]} values but the profile has "
            f"dimension {dim}",
            row=row,
        )
    values = array.flatten()
    if not is_number_type(values.type) and not pa.types.is_null(values.type):
        raise BatchInputError(f"column '{name}' holds lists of {values.type}, not of numbers")
    if values.null_count:
        raise BatchInputError(
            f"embedding in column '{name}' has a missing value", row=first_null(values) // dim
        )
    rows: np.ndarray = values.to_numpy(zero_copy_only=False).reshape(len(array), dim)
    return rows


def embeddings_of_numpy(values: np.ndarray, name: str, dim: int) -> np.ndarray:
    """An embedding column given as NumPy: a rows x dim array as is, else its rows as lists."""
    if values.ndim == 2 and np.issubdtype(values.dtype, np.number):
        if values.shape[1] != dim:
            raise BatchInputError(
                f"embedding in column '{name}' has {values.shape[1]} values but the profile "
                f"has dimension {dim}",
                row=0,
            )
        return values
    try:
        as_lists = pa.array([None if v is None else np.asarray(v) for v in values])
    except (pa.ArrowInvalid, pa.ArrowTypeError) as error:
        raise BatchInputError(f"column '{name}' does not hold lists of numbers ({error})") from None
    return embeddings_of(as_lists, name, dim)


def decision_arrays(responses: Sequence[RouteResponse]) -> list[pa.Array]:
    """The decision columns, in `DECISION_COLUMNS` order, for routing results in row order.

    Scores depend on the cluster alone (docs/scoring.md): every row routed to a cluster, with
    the same cost bias and allowed models, gets the same model order. So the model ids are read
    from one response per cluster and spread over the rows by cluster, instead of converting
    each row's list of ids to Python strings and back.
    """
    n = len(responses)
    clusters = np.fromiter(map(_cluster, responses), dtype=np.int64, count=n)
    distances = np.fromiter(map(_distance, responses), dtype=np.float64, count=n)
    _, first, row_to_seen = np.unique(clusters, return_index=True, return_inverse=True)
    chosen = [responses[int(i)] for i in first]
    selected = pa.array(list(map(_selected, chosen)), pa.string())
    alternatives = pa.array(list(map(_alternatives, chosen)), pa.list_(pa.string()))
    index = pa.array(row_to_seen.astype(np.int64, copy=False))
    return [
        selected.take(index),
        alternatives.take(index),
        pa.array(clusters),
        pa.array(distances),
    ]
