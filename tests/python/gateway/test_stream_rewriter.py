"""The stream rewriter however the upstream's bytes are cut: every `data:` object with a `model`
gets the gateway's id, everything else passes byte for byte, and lines leave as soon as they end."""

from __future__ import annotations

from itertools import pairwise

import orjson
import pytest

from zelvic.calling.usage import text_tokens
from zelvic.gateway.sse import ModelRewriter

pytestmark = pytest.mark.gateway

STREAM = (
    b": a comment\n"
    b'data: {"id":"c1","model":"upstream-name","choices":[]}\n\n'
    b'data:{"model":"upstream-name"}\r\n\r\n'  # no space after the colon, CRLF endings
    b'data: {"id":"c2","choices":[]}\n\n'  # no model member: left alone
    b"data: not json {\n\n"
    b"event: ping\ndata: [DONE]\n\n"
    b'data: {"model":"upstream-name","last":true}'  # the last line has no end
)
REWRITTEN = (
    b": a comment\n"
    b'data: {"id":"c1","model":"acme/small","choices":[]}\n\n'
    b'data: {"model":"acme/small"}\r\n\r\n'
    b'data: {"id":"c2","choices":[]}\n\n'
    b"data: not json {\n\n"
    b"event: ping\ndata: [DONE]\n\n"
    b'data: {"model":"acme/small","last":true}'
)


def rewrite_in_pieces(stream: bytes, cuts: list[int]) -> list[bytes]:
    rewriter = ModelRewriter("acme/small")
    bounds = [0, *cuts, len(stream)]
    outputs = [rewriter.feed(stream[a:b]) for a, b in pairwise(bounds)]
    return [*outputs, rewriter.flush()]


@pytest.mark.parametrize(
    "cuts",
    [[], list(range(1, len(STREAM))), [5, 6, 40, 41, 42, 100], list(range(7, len(STREAM), 13))],
    ids=["whole", "byte by byte", "uneven", "every 13 bytes"],
)
def test_the_rewrite_does_not_depend_on_where_chunks_end(cuts) -> None:
    assert b"".join(rewrite_in_pieces(STREAM, cuts)) == REWRITTEN


def test_each_line_leaves_when_its_end_arrives() -> None:
    rewriter = ModelRewriter("m")
    assert rewriter.feed(b'data: {"model"') == b""
    assert rewriter.feed(b': "u"}\n') == b'data: {"model":"m"}\n'
    assert rewriter.feed(b"\ndata: [DO") == b"\n"
    assert rewriter.feed(b"NE]") == b""
    assert rewriter.flush() == b"data: [DONE]"
    assert rewriter.flush() == b""


def test_a_long_line_in_many_pieces_is_rewritten_whole() -> None:
    content = "y" * 300_000
    line = b"data: " + orjson.dumps({"model": "u", "content": content}) + b"\n\n"
    outputs = rewrite_in_pieces(line, list(range(1000, len(line), 1000)))
    assert all(out == b"" for out in outputs[:-2])  # nothing before the line's end
    event = orjson.loads(b"".join(outputs).removeprefix(b"data: "))
    assert event == {"model": "acme/small", "content": content}


@pytest.mark.parametrize(
    "line",
    [
        b"data: [DONE]\n",
        b'data: ["model", "u"]\n',  # JSON, not an object
        b'data: "model"\n',
        b"data: 42\n",
        b"data: null\n",
        b"data:\n",  # no payload
        b'data: {"model": "u"\n',  # an object cut short
        b'data: {"model": "u"} trailing\n',
        b'data: {"choices": [{"model": "u"}]}\n',  # "model" deeper than the top
        b'model: {"model": "u"}\n',  # another field
        b"retry: 100\r\n",
    ],
)
def test_lines_other_than_a_data_object_with_a_model_pass_byte_for_byte(line) -> None:
    assert b"".join(rewrite_in_pieces(line, [])) == line
    assert b"".join(rewrite_in_pieces(line, list(range(1, len(line))))) == line


@pytest.mark.parametrize(
    ("line", "rewritten"),
    [
        (b'data: {"model": "u"}\r\n', b'data: {"model":"m"}\r\n'),
        (b'data:   {"model": "u", "n": 1}  \n', b'data: {"model":"m","n":1}\n'),
        (b'data: {"model": null}\n', b'data: {"model":"m"}\n'),
    ],
)
def test_a_data_object_is_rewritten_when_its_line_ends_and_keeps_the_ending(
    line, rewritten
) -> None:
    rewriter = ModelRewriter("m")
    assert rewriter.feed(line[:-1]) == b""  # its end has not arrived (a CRLF cut in two)
    assert rewriter.feed(line[-1:]) == rewritten
    assert rewriter.flush() == b""


USAGE_STREAM = (
    b'data: {"model":"u","choices":[{"delta":{"content":"hello"}}],"usage":null}\n\n'
    b'data: {"model":"u","choices":[{"delta":{"content":" you"}}],"usage":null}\n\n'
    b'data: {"model":"u","choices":[],"usage":{"prompt_tokens":7,"completion_tokens":2}}\n\n'
    b"data: [DONE]\n\n"
)


@pytest.mark.parametrize("cut", [1, 40, 90, 150, 170, len(USAGE_STREAM) - 3])
def test_usage_the_gateway_asked_for_is_kept_and_hidden(cut: int) -> None:
    hidden = ModelRewriter("acme/small", drop_usage=True)
    out = hidden.feed(USAGE_STREAM[:cut]) + hidden.feed(USAGE_STREAM[cut:]) + hidden.flush()
    assert out == (
        b'data: {"model":"acme/small","choices":[{"delta":{"content":"hello"}}]}\n\n'
        b'data: {"model":"acme/small","choices":[{"delta":{"content":" you"}}]}\n\n'
        b"data: [DONE]\n\n"
    )
    assert hidden.usage == {"prompt_tokens": 7, "completion_tokens": 2}
    assert hidden.answer_tokens == text_tokens("hello") + text_tokens(" you")
    shown = ModelRewriter("acme/small")  # the client asked for usage: it sees it
    out = shown.feed(USAGE_STREAM[:cut]) + shown.feed(USAGE_STREAM[cut:]) + shown.flush()
    assert out == USAGE_STREAM.replace(b'"u"', b'"acme/small"')
    assert shown.usage == {"prompt_tokens": 7, "completion_tokens": 2}
