"""The gateway's Prometheus metrics, in a registry of its own per app (two gateways in one
process, as in the tests, count apart)."""

from __future__ import annotations

from collections.abc import Iterator

from prometheus_client import CONTENT_TYPE_LATEST, CollectorRegistry, Counter, Gauge, Histogram
from prometheus_client.exposition import generate_latest
from prometheus_client.metrics_core import CounterMetricFamily, Metric

from zelvic.calling.usage import Usage
from zelvic.config.settings import SHADOW_CLIENT

# From 0.25 ms: the gateway's own time is a few milliseconds at most.
OVERHEAD_BUCKETS = (
    0.00025, 0.0005, 0.001, 0.002, 0.003, 0.005, 0.0075, 0.01, 0.025, 0.05, 0.1, 0.25, 1.0,
)  # fmt: skip
UPSTREAM_BUCKETS = (0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0, 30.0, 60.0)


class Labelled[MetricT: (Counter, Gauge, Histogram)]:
    """A labelled metric whose children are kept at hand: on the request path a lookup is one
    dictionary access instead of the library's locked `labels` call."""

    def __init__(self, metric: MetricT) -> None:
        self.metric: MetricT = metric
        self.children: dict[tuple[str, ...], MetricT] = {}

    def __call__(self, *values: str) -> MetricT:
        child = self.children.get(values)
        if child is None:
            child = self.children[values] = self.metric.labels(*values)
        return child


class Tally:
    """A labelled counter counted once or more on every request: plain integers, which only the
    event loop adds to, turned into samples when scraped. On the request path an increment is a
    dictionary update, where a library counter takes its lock (measured: 6 us against 0.3)."""

    def __init__(
        self, name: str, documentation: str, labels: list[str], registry: CollectorRegistry
    ) -> None:
        self.name = name
        self.documentation = documentation
        self.labels = labels
        self.counts: dict[str, int] = {}
        registry.register(self)

    def inc(self, value: str) -> None:
        self.counts[value] = self.counts.get(value, 0) + 1

    def collect(self) -> Iterator[Metric]:
        family = CounterMetricFamily(self.name, self.documentation, labels=self.labels)
        for value, count in tuple(self.counts.items()):
            family.add_metric([value], count)
        yield family


class GatewayMetrics:
    content_type = CONTENT_TYPE_LATEST

    def __init__(self) -> None:
        self.registry = CollectorRegistry()
        self.requests = Labelled(
            Counter(
                "zelvic_gateway_requests",
                "Requests answered, by path and status",
                ["path", "status"],
                registry=self.registry,
            )
        )
        self.routed = Labelled(
            Counter(
                "zelvic_gateway_routed",
                "Routing decisions, by the model chosen first",
                ["model"],
                registry=self.registry,
            )
        )
        self.answered = Labelled(
            Counter(
                "zelvic_gateway_answered",
                "Chat completions answered, by the model that answered",
                ["model"],
                registry=self.registry,
            )
        )
        self.fallbacks = Counter(
            "zelvic_gateway_fallbacks",
            "Failed upstream tries after which the next model was tried",
            registry=self.registry,
        )
        self.upstream_errors = Labelled(
            Counter(
                "zelvic_gateway_upstream_errors",
                "Failed upstream tries, by model and reason (status code, timeout, connection)",
                ["model", "reason"],
                registry=self.registry,
            )
        )
        self.reloads = Labelled(
            Counter(
                "zelvic_gateway_reloads",
                "Profile reloads, by result (ok, refused)",
                ["result"],
                registry=self.registry,
            )
        )
        self.overhead = Labelled(
            Histogram(
                "zelvic_gateway_overhead_seconds",
                "Time the gateway itself spent on a request (parsing, embedding, routing, "
                "rewriting), without any upstream's time",
                ["path"],
                buckets=OVERHEAD_BUCKETS,
                registry=self.registry,
            )
        )
        self.upstream_latency = Labelled(
            Histogram(
                "zelvic_gateway_upstream_latency_seconds",
                "Time from sending a request upstream to the end of its answer, by model",
                ["model"],
                buckets=UPSTREAM_BUCKETS,
                registry=self.registry,
            )
        )
        self.spend_usd = Labelled(
            Counter(
                "zelvic_gateway_spend_usd",
                "USD spent on answered chat completions, by answering model and client",
                ["model", "client"],
                registry=self.registry,
            )
        )
        self.tokens = Labelled(
            Counter(
                "zelvic_gateway_tokens",
                "Tokens of answered chat completions, by answering model, client and kind "
                "(prompt, completion)",
                ["model", "client", "kind"],
                registry=self.registry,
            )
        )
        self.usage_estimated = Labelled(
            Counter(
                "zelvic_gateway_usage_estimated",
                "Answers that came without usage, whose tokens (and so spend) were estimated",
                ["model", "client"],
                registry=self.registry,
            )
        )
        self.usage_suspicious = Labelled(
            Counter(
                "zelvic_gateway_usage_suspicious",
                "Answers whose reported usage was out of range (clamped to [0, 10^9] tokens) or "
                "reported no completion tokens for text that was relayed",
                ["model", "client"],
                registry=self.registry,
            )
        )
        self.budget_refused = Labelled(
            Counter(
                "zelvic_gateway_budget_exceeded",
                "Requests refused because their client's budget for the period was reached",
                ["client"],
                registry=self.registry,
            )
        )
        self.cost_bias = Labelled(
            Gauge(
                "zelvic_gateway_cost_bias",
                "The cost bias in force for a client with a spend target: the smallest whose "
                "expected mean price is at most its target",
                ["client"],
                registry=self.registry,
            )
        )
        self.dearer_share = Labelled(
            Gauge(
                "zelvic_gateway_cost_bias_dearer_share",
                "The share of a steered client's requests routed at the operating point before "
                "its cost bias, which makes the expected mean price its target",
                ["client"],
                registry=self.registry,
            )
        )
        self.spend_target = Labelled(
            Gauge(
                "zelvic_gateway_spend_target",
                "The mean price a steered client's requests aim for (USD per million tokens, "
                "blended): its spend_target, tightened as its budget's period runs out",
                ["client"],
                registry=self.registry,
            )
        )
        self.budget_outage = Labelled(
            Counter(
                "zelvic_gateway_budget_outage_requests",
                "Requests of budgeted clients while the store could not be read, by action "
                "(served, refused)",
                ["client", "action"],
                registry=self.registry,
            )
        )
        self.shadow_requests = Labelled(
            Counter(
                "zelvic_gateway_shadow_requests",
                "Routed prompts sampled for shadow grading, by outcome (graded, dropped: no "
                "room in its queue, over_cap: its daily cap reached, over_share: its client's "
                "even part of the cap spent, failed: nothing graded)",
                ["outcome"],
                registry=self.registry,
            )
        )
        self.shadow_spend_usd = Counter(
            "zelvic_gateway_shadow_spend_usd",
            "USD spent by shadow grading: the candidates' answers and the judge's calls",
            registry=self.registry,
        )
        self.shadow_judge_failures = Labelled(
            Counter(
                "zelvic_gateway_shadow_judge_failures",
                "Shadow answers the judge left ungraded, by kind (unparseable: its reply was "
                "no score twice; failed: its call failed or timed out)",
                ["kind"],
                registry=self.registry,
            )
        )
        self.capability_narrowed = Tally(
            "zelvic_gateway_capability_narrowed",
            "Routed chat requests whose candidates a capability narrowed (models that lack it "
            "left out), by capability",
            ["capability"],
            self.registry,
        )
        self.no_capable_model = Counter(
            "zelvic_gateway_no_capable_model",
            "Chat requests refused because no model they may use can serve them",
            registry=self.registry,
        )
        self.sticky = Tally(
            "zelvic_gateway_sticky",
            "Routed chat requests with stickiness on, by outcome (hit: sent to its "
            "conversation's model; new; expired: idle past sticky_seconds; left: its model no "
            "longer allowed or able, or the profile's clusters changed)",
            ["outcome"],
            self.registry,
        )
        self.sticky_conversations = Gauge(
            "zelvic_gateway_sticky_conversations",
            "Conversations this gateway process holds the model of",
            registry=self.registry,
        )
        self.sticky_evicted = Counter(
            "zelvic_gateway_sticky_evicted",
            "Conversations dropped before their idle limit, for want of room "
            "(sticky_max_conversations)",
            registry=self.registry,
        )

        self.log_lines_dropped = Counter(
            "zelvic_gateway_log_lines_dropped",
            "Lines of standard error dropped because it did not keep up",
            registry=self.registry,
        )

    def spent(self, client: str, model: str, usage: Usage, usd: float) -> None:
        """Counts one settled answer (or shadow grading's call) of `client`."""
        self.spend_usd(model, client).inc(usd)
        self.tokens(model, client, "prompt").inc(usage.prompt_tokens)
        self.tokens(model, client, "completion").inc(usage.completion_tokens)
        if usage.estimated:
            self.usage_estimated(model, client).inc()
        if usage.suspicious:
            self.usage_suspicious(model, client).inc()
        if client == SHADOW_CLIENT:
            self.shadow_spend_usd.inc(usd)

    def render(self) -> bytes:
        return generate_latest(self.registry)
