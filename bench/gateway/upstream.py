"""An OpenAI-compatible upstream that answers every chat request at once with the same small
completion (and, at any path ending in /grade, a grader's score): the far end of the gateway
load test, so that what is measured is the gateway.

    python bench/gateway/upstream.py    # prints "port N" once listening on 127.0.0.1
"""

from __future__ import annotations

import socket
import sys

import orjson
import uvicorn

ANSWER = orjson.dumps(
    {
        "id": "chatcmpl-load",
        "object": "chat.completion",
        "created": 1,
        "model": "upstream-model",
        "choices": [
            {
                "index": 0,
                "message": {"role": "assistant", "content": "Four."},
                "finish_reason": "stop",
            }
        ],
        "usage": {"prompt_tokens": 9, "completion_tokens": 2, "total_tokens": 11},
    }
)
# What a user's grader answers (`[judge] url = ".../grade"`): the shadow grading load test's judge.
GRADE = orjson.dumps({"score": 0.5})


def headers(body: bytes) -> list[tuple[bytes, bytes]]:
    return [(b"content-type", b"application/json"), (b"content-length", str(len(body)).encode())]


HEADERS = headers(ANSWER)
GRADE_HEADERS = headers(GRADE)


async def app(scope, receive, send) -> None:  # a bare ASGI app, for speed
    if scope["type"] != "http":
        return
    more = True
    while more:
        more = (await receive()).get("more_body", False)
    grading = scope["path"].endswith("/grade")
    answer_headers = GRADE_HEADERS if grading else HEADERS
    await send({"type": "http.response.start", "status": 200, "headers": answer_headers})
    await send({"type": "http.response.body", "body": GRADE if grading else ANSWER})


def main() -> None:
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    print(f"port {sock.getsockname()[1]}", flush=True)
    config = uvicorn.Config(app, log_level="warning", access_log=False, lifespan="off")
    uvicorn.Server(config).run(sockets=[sock])


if __name__ == "__main__":
    sys.exit(main())
