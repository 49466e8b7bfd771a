"""
Routes prompt embeddings to the LLM that best trades expected error against price
"""

from collections.abc import Sequence
from typing import Annotated, overload

import numpy
from numpy.typing import NDArray


class RouteResponse32:
    @property
    def selected_model(self) -> str: ...

    @property
    def alternatives(self) -> list[str]: ...

    @property
    def cluster_id(self) -> int: ...

    @property
    def cluster_distance(self) -> float: ...

class RouteResponse64:
    @property
    def selected_model(self) -> str: ...

    @property
    def alternatives(self) -> list[str]: ...

    @property
    def cluster_id(self) -> int: ...

    @property
    def cluster_distance(self) -> float: ...

class RouterProfile:
    @staticmethod
    def from_json_file(path: str) -> RouterProfile:
        """Load profile from JSON file"""

    @staticmethod
    def from_json_string(json_str: str) -> RouterProfile:
        """Load profile from JSON string"""

    @staticmethod
    def from_msgpack_file(path: str) -> RouterProfile:
        """Load profile from MessagePack binary file"""

    @staticmethod
    def from_msgpack_bytes(data: bytes) -> RouterProfile:
        """Load profile from MessagePack binary data"""

    def to_json_string(self) -> str:
        """Serialize profile to JSON string"""

    def to_json_file(self, path: str) -> None:
        """Write profile to JSON file"""

    def to_msgpack_bytes(self) -> bytes:
        """Serialize profile to MessagePack binary data"""

    def to_msgpack_file(self, path: str) -> None:
        """Write profile to MessagePack binary file"""

    def validate(self) -> None:
        """Validate profile data"""

    @property
    def n_clusters(self) -> int: ...

    @property
    def embedding_model(self) -> str: ...

    @property
    def dtype(self) -> str: ...

    @property
    def silhouette_score(self) -> float: ...

    @property
    def allow_trust_remote_code(self) -> bool: ...

    @property
    def default_cost_preference(self) -> float: ...

    @property
    def lambda_min(self) -> float: ...

    @property
    def lambda_max(self) -> float: ...

    @property
    def max_alternatives(self) -> int: ...

    @property
    def max_iter(self) -> int: ...

    @property
    def random_state(self) -> int: ...

    @property
    def n_init(self) -> int: ...

    @property
    def algorithm(self) -> str: ...

    @property
    def normalization_strategy(self) -> str: ...

    @property
    def is_float32(self) -> bool: ...

    @property
    def is_float64(self) -> bool: ...

class Router:
    @staticmethod
    def from_json_file(path: str) -> Router:
        """Load router from JSON profile file"""

    @staticmethod
    def from_json_string(json_str: str) -> Router:
        """Load router from JSON string"""

    @staticmethod
    def from_msgpack_file(path: str) -> Router:
        """Load router from MessagePack binary file"""

    @overload
    def route(self, embedding: Annotated[NDArray[numpy.float32], dict(shape=(None,), order='C', device='cpu')], cost_bias: float = 0.5, models: Sequence[str] = []) -> RouteResponse32:
        """Route using embedding (float32)"""

    @overload
    def route(self, embedding: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')], cost_bias: float = 0.5, models: Sequence[str] = []) -> RouteResponse64:
        """Route using embedding (float64)"""

    @overload
    def route_batch(self, embeddings: Annotated[NDArray[numpy.float32], dict(shape=(None, None), order='C', device='cpu')], cost_bias: float = 0.5, models: Sequence[str] = []) -> list[RouteResponse32]:
        """Batch route embeddings (float32)"""

    @overload
    def route_batch(self, embeddings: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cpu')], cost_bias: float = 0.5, models: Sequence[str] = []) -> list[RouteResponse64]:
        """Batch route embeddings (float64)"""

    def get_supported_models(self) -> list[str]: ...

    def get_n_clusters(self) -> int: ...

    def get_embedding_dim(self) -> int: ...

    def cleanup(self) -> None:
        """Explicit cleanup to prevent memory leaks"""

    @property
    def dtype(self) -> str: ...
