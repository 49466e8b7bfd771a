"""`zelvic serve`: an OpenAI-compatible gateway that routes each chat request to a model of the
profile and forwards it to that model's upstream (models are called through `zelvic.calling`;
the configuration is `zelvic.config`).

- `state`: the profile's router, every model's upstream and the encoder, swapped on reload
- `app`: the ASGI app (routes, middleware, lifespan); `server`: uvicorn; `services`: what lives
  as long as the server, started and stopped in one place
- `parsing`, `needs`: request bodies to routing requests, and what a request needs of a model
- `capabilities`: what each model can do, and the filter that routes only to able models;
  `sticky`: conversations that keep their model
- `exchange`: one chat request's life; `chat`: its endpoint; `forwarding`: its tries and relay
- `endpoints`, `feedback`: the other endpoints
- `ledger`, `budgets`: money (reservations, hard budgets, spend); `steering`: spend targets
- `shadow`: shadow grading; `recording`: decision records; `storelink`: the store's writer
- `lineage`: which of the store's versions is served; `following`: newly promoted versions
  swapped in; `refitting`: refits by the gateway, one at a time under the store's lease;
  `versionmetrics`: their metrics
- `embedding`: the encoder's thread pool; `sse`: rewriting relayed event streams;
  `outcome`: what the client sees of the tries
- `auth`, `access`, `deadlines`, `disconnect`, `drain`: keys, request log, read deadlines,
  clients that leave, stopping
- `metrics`, `logs`, `periodic`, `errors`: Prometheus metrics, standard error, background
  loops, OpenAI-style errors
"""

from zelvic.gateway.state import Gateway

__all__ = ["Gateway"]
