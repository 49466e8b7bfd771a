"""What a chat request needs of the model that answers it, read once from its body: an estimate
of its prompt's tokens from the whole payload (messages, tools, functions, schemas: everything an
upstream bills), images at a stated allowance each, the output it asks for and how many choices,
and whether it needs tool calling, vision or structured output. Budgets reserve on it; the
capability filter chooses the models able to serve it.

The prompt's estimate is the token estimate of the body's own text (`zelvic.calling.usage`:
ASCII at 4 characters a token, denser scripts higher), the images' data left out and each image
counted at `IMAGE_TOKENS`: more than a high-detail 1024 x 1024 image costs at the providers that
bill images by tiles. The JSON markup around the text counts too, which puts the estimate above
what a tokenizer counts for the same messages: it errs high, as money reserved should."""

from __future__ import annotations

from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any

from zelvic.calling.usage import text_tokens

IMAGE_TOKENS = 1_600
TOOL_KEYS = ("tools", "tool_choice", "functions", "function_call")


@dataclass(frozen=True)
class Needs:
    prompt_tokens: int  # the estimate of what the upstream bills as the prompt
    max_output_tokens: int | None  # the larger of max_tokens and max_completion_tokens
    choices: int  # n, or best_of when larger: completions billed
    tools: bool  # tools, tool_choice, functions, or earlier tool calls in the conversation
    images: int  # image parts in the messages
    json_schema: bool  # response_format of type json_schema

    @property
    def vision(self) -> bool:
        return self.images > 0


def needs_of(body: dict[str, Any], text: str) -> Needs:
    """`body` is the parsed request, `text` the body as it arrived (decoded)."""
    image_chars = 0
    images = 0
    tool_calls = False
    for message in body.get("messages") or ():
        if not isinstance(message, dict):
            continue
        if (
            message.get("tool_calls")
            or message.get("function_call")
            or message.get("role")
            in (
                "tool",
                "function",
            )
        ):
            tool_calls = True
        for url in image_urls(message.get("content")):
            images += 1
            image_chars += len(url)
    text_estimate = text_tokens(text) - image_chars // 4 if image_chars else text_tokens(text)
    response_format = body.get("response_format")
    return Needs(
        prompt_tokens=max(text_estimate, 0) + images * IMAGE_TOKENS,
        max_output_tokens=max_output(body),
        choices=max(positive(body.get("n")) or 1, positive(body.get("best_of")) or 1),
        tools=tool_calls or any(body.get(key) for key in TOOL_KEYS),
        images=images,
        json_schema=isinstance(response_format, dict)
        and response_format.get("type") == "json_schema",
    )


def image_urls(content: Any) -> Iterator[str]:
    """The URLs (often data: URLs, the image itself) of a message's image parts."""
    if not isinstance(content, list):
        return
    for part in content:
        if isinstance(part, dict) and part.get("type") in ("image_url", "input_image"):
            image = part.get("image_url")
            url = image.get("url") if isinstance(image, dict) else image
            yield url if isinstance(url, str) else ""


def positive(value: Any) -> int | None:
    """A positive integer (not a boolean), else None."""
    if isinstance(value, int) and not isinstance(value, bool) and value > 0:
        return value
    return None


def max_output(body: dict[str, Any]) -> int | None:
    """The completion tokens a request allows itself: the larger of `max_tokens` and
    `max_completion_tokens` when it gives either."""
    asked = [positive(body.get(key)) for key in ("max_tokens", "max_completion_tokens")]
    given = [value for value in asked if value is not None]
    return max(given) if given else None
