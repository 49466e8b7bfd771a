"""Fake upstreams and a fake judge for the shadow-learning bench, on one loopback port, that
replay the shared data's recorded grades: every chat completion is answered "answer to prompt N"
(N the prompt's id in the data, found by the text of the last user message), and the grader at
`POST /grade` (`{"prompt", "answer", "model"}`) answers `{"score": ...}`: the data's grade of
that model on prompt N. Anything it cannot place is a 400 (a failed grading, counted by the
gateway). The prompt texts stay in the data's folder; nothing is written.

    python bench/gateway/recorded_grades.py DATA_DIR   # prints "port N" once listening
"""

from __future__ import annotations

import re
import socket
import sys
from pathlib import Path
from typing import Any

import orjson
import uvicorn

from zelvic.toolkit.data import prompt_texts, read_models, read_prompts

JSON = [(b"content-type", b"application/json")]
ANSWER = re.compile(r"answer to prompt (\d+)")


class Recorded:
    def __init__(self, data_dir: Path) -> None:
        rows = read_prompts(data_dir / "prompts.jsonl")
        self.ids = {text: i for i, text in enumerate(prompt_texts(rows))}
        self.scores = [row["scores"] for row in rows]
        self.keys = {m.model_id: m.score_key for m in read_models(data_dir / "models.json")}

    def complete(self, body: dict[str, Any]) -> tuple[int, bytes]:
        messages = body.get("messages") or [{}]
        text = messages[-1].get("content")
        if text not in self.ids:
            return 400, b'{"error": {"message": "unknown prompt"}}'
        answer = f"answer to prompt {self.ids[text]}"
        return 200, orjson.dumps(
            {
                "id": "chatcmpl-recorded",
                "object": "chat.completion",
                "created": 1,
                "model": body.get("model", ""),
                "choices": [
                    {
                        "index": 0,
                        "message": {"role": "assistant", "content": answer},
                        "finish_reason": "stop",
                    }
                ],
                "usage": {
                    "prompt_tokens": max(1, len(text) // 4),
                    "completion_tokens": 5,
                    "total_tokens": max(1, len(text) // 4) + 5,
                },
            }
        )

    def grade(self, body: dict[str, Any]) -> tuple[int, bytes]:
        found = ANSWER.fullmatch(str(body.get("answer", "")))
        key = self.keys.get(str(body.get("model", "")))
        if found is None or key is None:
            return 400, b'{"error": "not an answer of this data"}'
        return 200, orjson.dumps({"score": float(self.scores[int(found.group(1))][key])})


def make_app(recorded: Recorded):
    async def app(scope, receive, send) -> None:  # a bare ASGI app, for speed
        if scope["type"] != "http":
            return
        chunks, more = [], True
        while more:
            message = await receive()
            chunks.append(message.get("body", b""))
            more = message.get("more_body", False)
        try:
            body = orjson.loads(b"".join(chunks))
        except orjson.JSONDecodeError:
            body = {}
        if scope["path"].endswith("/chat/completions"):
            status, answer = recorded.complete(body)
        elif scope["path"] == "/grade":
            status, answer = recorded.grade(body)
        else:
            status, answer = 404, b"{}"
        headers = [*JSON, (b"content-length", str(len(answer)).encode())]
        await send({"type": "http.response.start", "status": status, "headers": headers})
        await send({"type": "http.response.body", "body": answer})

    return app


def main() -> None:
    recorded = Recorded(Path(sys.argv[1]))
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    print(f"port {sock.getsockname()[1]}", flush=True)
    config = uvicorn.Config(
        make_app(recorded), log_level="warning", access_log=False, lifespan="off"
    )
    uvicorn.Server(config).run(sockets=[sock])


if __name__ == "__main__":
    sys.exit(main())
