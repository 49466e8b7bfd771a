"""`zelvic serve`: an OpenAI-compatible gateway that routes each chat request to a model of the
profile and forwards it to that model's upstream.

- `config`: the TOML configuration (upstreams, per-model settings, limits, named clients)
- `state`: the profile's router, every model's upstream and the encoder, swapped on reload
- `parsing`: request bodies to routing requests, with the error for each bad input
- `embedding`: prompt embedding in a bounded pool of worker threads
- `upstream`: the shared HTTP client; `sse`: rewriting relayed event streams
- `chat`, `endpoints`: the endpoints; `auth`, `access`: client keys, request log
- `spending`: what each answer cost; `budgets`: clients' hard budgets
- `metrics`: Prometheus metrics; `app`: the ASGI app; `server`: uvicorn
"""

from zelvic.gateway.config import GatewayConfig, load_config
from zelvic.gateway.state import Gateway

__all__ = ["Gateway", "GatewayConfig", "load_config"]
