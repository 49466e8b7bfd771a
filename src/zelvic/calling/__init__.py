"""Calling a model's endpoint: the room below both the gateway and the grading, which each call
models through it and neither reaches into the other for it.

- `endpoints`: where a model is sent (`Endpoint`, `Target`), proxies resolved once
- `client`: the shared HTTP client, answers read as streams and bounded
- `usage`: an upstream's `usage` read with range checks, and token estimates from text
- `money`: prices and costs in integer nano-dollars
- `verdicts`: what one try's answer means (relayed, tried elsewhere, refused credentials)
- `retries`: Retry-After and the retry policy of callers that retry
- `calls`: retried calls for background work (grading): `Caller`, `Reply`, `ChatAnswer`
"""
