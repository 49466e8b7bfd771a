"""Routing only to models that can answer: what each model of a serving profile can do (its
`[model."ID"]` table's `context_window`, `max_output_tokens`, `tools`, `vision`, `json_schema`;
absent means unknown, which restricts nothing), kept as sets worked out once per load, and the
filter that leaves out of a routed request's candidates every model that lacks what it needs.

A request's needs are read once (`needs`). Its prompt's token estimate errs high, as money
reserved should; for the context window a model is ruled out only when the request surely does
not fit, so the estimate is taken low here: the text's estimate at four fifths
(`CONTEXT_SHARE`: a model is left out only when the estimate passes its window by more than a
quarter) and each image at `LEAST_IMAGE_TOKENS` (what a low-detail image costs at providers that
bill by tiles), plus the output the request asks for (`max_tokens`). A prompt the estimate
undercounts still reaches the model, which refuses it as it does today.

With nothing declared the filter is one attribute read; otherwise a few set lookups and two
bisections per request."""

from __future__ import annotations

from bisect import bisect_left
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass

from zelvic.config.settings import ModelSettings
from zelvic.gateway.errors import GatewayError
from zelvic.gateway.metrics import GatewayMetrics
from zelvic.gateway.needs import IMAGE_TOKENS, Needs
from zelvic.gateway.parsing import ChatRequest
from zelvic.routing import RouteOptions

CONTEXT_SHARE = 0.8  # of the prompt's text estimate, for the context window
LEAST_IMAGE_TOKENS = 85  # an image, for the context window
NO_CAPABLE_MODEL = "no_capable_model"
FITS_KEPT = 1024  # outcomes remembered, per profile

# The capabilities, in the order an error names them: (what a request needs, the member at
# fault).
NEEDS = {
    "tools": ("tool calling", "tools"),
    "vision": ("image input", "messages"),
    "json_schema": ("structured output to a json_schema", "response_format"),
    "context_window": ("a context window", "messages"),
    "max_output_tokens": ("output tokens", "max_tokens"),
}


def context_tokens(needs: Needs) -> int:
    """The tokens a request surely takes of a context window: its prompt estimated low, and the
    output it asks for."""
    text = needs.prompt_tokens - needs.images * IMAGE_TOKENS
    prompt = int(text * CONTEXT_SHARE) + needs.images * LEAST_IMAGE_TOKENS
    return prompt + (needs.max_output_tokens or 0)


class Limits:
    """The models with a numeric limit (a context window, an output limit), so that the models
    below a value are one bisection and one lookup."""

    def __init__(self, limits: Mapping[str, int]) -> None:
        self.by_model = dict(limits)
        self.sizes = sorted(set(limits.values()))
        # below[k]: the models whose limit is below sizes[k]; the last, all of them.
        self.below = [frozenset(m for m, size in limits.items() if size < bound)
                      for bound in self.sizes] + [frozenset(limits)]  # fmt: skip

    def index(self, value: int) -> int:
        """How many of the sizes are below `value`."""
        return bisect_left(self.sizes, value) if self.sizes else 0

    def under(self, value: int) -> frozenset[str]:
        """The models whose limit is below `value`."""
        return self.below[self.index(value)]


@dataclass(frozen=True)
class Fit:
    """What a kind of request may be routed among: the capabilities that leave models out of its
    candidates, with those models (none: nothing narrows it), and its options narrowed to the
    able ones (None: no candidate is able)."""

    ruled: tuple[tuple[str, frozenset[str]], ...]
    options: RouteOptions | None


def routed_among(chat: ChatRequest, options: RouteOptions) -> ChatRequest:
    """`chat` with other options: a shallow copy that keeps every other field (a frozen
    dataclass's `replace` takes five times as long, on every narrowed request)."""
    narrowed = object.__new__(ChatRequest)
    narrowed.__dict__.update(chat.__dict__, options=options)
    return narrowed


@dataclass(frozen=True)
class Lacking:
    """A need of a request and the candidates that lack it."""

    capability: str
    models: tuple[str, ...]


class Capabilities:
    """What the models of one profile can do, from the configuration's model tables."""

    def __init__(self, models: Mapping[str, ModelSettings], model_ids: Iterable[str]) -> None:
        self.model_ids = tuple(model_ids)
        tables = {m: models[m] for m in self.model_ids if m in models}
        self.without = {
            name: frozenset(m for m, t in tables.items() if getattr(t, name) is False)
            for name in ("tools", "vision", "json_schema")
        }
        self.windows = Limits(
            {m: t.context_window for m, t in tables.items() if t.context_window is not None}
        )
        self.outputs = Limits(
            {m: t.max_output_tokens for m, t in tables.items() if t.max_output_tokens is not None}
        )
        self.on = any(t.declared() for t in tables.values())  # else the filter is skipped
        self.fits: dict[tuple[object, ...], Fit] = {}

    def ruled_out(self, needs: Needs) -> list[tuple[str, frozenset[str]]]:
        """Each capability the request needs that some models lack, with those models."""
        found = []
        without = self.without
        if needs.tools and without["tools"]:
            found.append(("tools", without["tools"]))
        if needs.images and without["vision"]:
            found.append(("vision", without["vision"]))
        if needs.json_schema and without["json_schema"]:
            found.append(("json_schema", without["json_schema"]))
        small = self.windows.under(context_tokens(needs))
        if small:
            found.append(("context_window", small))
        if needs.max_output_tokens is not None:
            short = self.outputs.under(needs.max_output_tokens)
            if short:
                found.append(("max_output_tokens", short))
        return found

    def narrow(self, chat: ChatRequest, metrics: GatewayMetrics) -> ChatRequest:
        """`chat` routed among its candidates able to serve it (the client's allowed models and
        its own list, already in its options); a pinned model is forwarded as asked. None
        able is a 400 `no_capable_model` naming what it needs and which models lack it."""
        if not self.on or chat.pinned_model is not None:
            return chat
        needs, options = chat.needs, chat.options
        # What decides the outcome: few distinct ones come up, each worked out once.
        key = (
            options, needs.tools, needs.images > 0, needs.json_schema,
            self.windows.index(context_tokens(needs)),
            self.outputs.index(needs.max_output_tokens or 0),
        )  # fmt: skip
        fit = self.fits.get(key)
        if fit is None:
            if len(self.fits) >= FITS_KEPT:  # the lists clients send may be of any kind
                self.fits.clear()
            fit = self.fits[key] = self.fit(needs, options)
        if not fit.ruled:
            return chat
        if fit.options is None:
            metrics.no_capable_model.inc()
            raise self.none_able(needs, options.models or self.model_ids, fit.ruled)
        for name, _ in fit.ruled:
            metrics.capability_narrowed(name).inc()
        return routed_among(chat, fit.options)

    def fit(self, needs: Needs, options: RouteOptions) -> Fit:
        ruled = self.ruled_out(needs)
        asked = options.models
        if asked:  # only what rules out one of its own candidates narrows them
            ruled = [(name, models) for name, models in ruled if not models.isdisjoint(asked)]
        if not ruled:
            return Fit((), None)
        left_out = frozenset().union(*(models for _, models in ruled))
        able = tuple(m for m in asked or self.model_ids if m not in left_out)
        return Fit(tuple(ruled), RouteOptions(options.cost_bias, able) if able else None)

    def none_able(
        self,
        needs: Needs,
        candidates: tuple[str, ...],
        ruled: Sequence[tuple[str, frozenset[str]]],
    ) -> GatewayError:
        lacking = [Lacking(name, tuple(m for m in candidates if m in models))
                   for name, models in ruled]  # fmt: skip
        parts = [self.described(needs, lack) for lack in lacking]
        return GatewayError(
            400,
            f"no model this request may use can serve it: it needs {listed(parts)}",
            param=NEEDS[lacking[0].capability][1],
            code=NO_CAPABLE_MODEL,
        )

    def described(self, needs: Needs, lack: Lacking) -> str:
        """One need and the models that lack it, as the error says it."""
        what, models = NEEDS[lack.capability][0], lack.models
        if lack.capability == "context_window":
            sizes = listed([f"{m} has {self.windows.by_model[m]:,}" for m in models])
            return (
                f"{what} of at least {context_tokens(needs):,} tokens for its prompt (estimated "
                f"low) and max_tokens ({sizes})"
            )
        if lack.capability == "max_output_tokens":
            sizes = listed([f"{m} allows {self.outputs.by_model[m]:,}" for m in models])
            return f"{needs.max_output_tokens:,} {what} ({sizes})"
        return f"{what} ({listed(list(models))} {'lacks' if len(models) == 1 else 'lack'} it)"


def listed(items: list[str]) -> str:
    """`a`, `a and b`, `a, b and c`."""
    return items[0] if len(items) == 1 else f"{', '.join(items[:-1])} and {items[-1]}"
