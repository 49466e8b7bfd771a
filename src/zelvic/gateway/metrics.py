"""The gateway's Prometheus metrics, in a registry of its own per app (two gateways in one
process, as in the tests, count apart), kept without locks (gateway/counters.py)."""

from __future__ import annotations

from prometheus_client import CONTENT_TYPE_LATEST, CollectorRegistry, Gauge
from prometheus_client.exposition import generate_latest

from zelvic.calling.usage import Usage
from zelvic.config.settings import SHADOW_CLIENT
from zelvic.gateway.counters import counter, gauge, histogram
from zelvic.gateway.shared_metrics import SharedMetrics

# From 0.25 ms: the gateway's own time is a few milliseconds at most.
OVERHEAD_BUCKETS = (
    0.00025, 0.0005, 0.001, 0.002, 0.003, 0.005, 0.0075, 0.01, 0.025, 0.05, 0.1, 0.25, 1.0,
)  # fmt: skip
UPSTREAM_BUCKETS = (0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0, 30.0, 60.0)


class GatewayMetrics:
    content_type = CONTENT_TYPE_LATEST

    def __init__(self) -> None:
        self.registry = CollectorRegistry()
        self.shared: SharedMetrics | None = None  # with several workers: all of them
        self.requests = counter(
            self.registry,
            "zelvic_gateway_requests",
            "Requests answered, by path and status",
            ["path", "status"],
        )
        self.routed = counter(
            self.registry,
            "zelvic_gateway_routed",
            "Routing decisions, by the model chosen first",
            ["model"],
        )
        self.answered = counter(
            self.registry,
            "zelvic_gateway_answered",
            "Chat completions answered, by the model that answered",
            ["model"],
        )
        self.fallbacks = counter(
            self.registry,
            "zelvic_gateway_fallbacks",
            "Failed upstream tries after which the next model was tried",
        )
        self.upstream_errors = counter(
            self.registry,
            "zelvic_gateway_upstream_errors",
            "Failed upstream tries, by model and reason (status code, timeout, connection)",
            ["model", "reason"],
        )
        self.reloads = counter(
            self.registry,
            "zelvic_gateway_reloads",
            "Profile reloads, by result (ok, refused)",
            ["result"],
        )
        self.overhead = histogram(
            self.registry,
            "zelvic_gateway_overhead_seconds",
            "Time the gateway itself spent on a request (parsing, embedding, routing, "
            "rewriting), without any upstream's time",
            ["path"],
            OVERHEAD_BUCKETS,
        )
        self.upstream_latency = histogram(
            self.registry,
            "zelvic_gateway_upstream_latency_seconds",
            "Time from sending a request upstream to the end of its answer, by model",
            ["model"],
            UPSTREAM_BUCKETS,
        )
        self.spend_usd = counter(
            self.registry,
            "zelvic_gateway_spend_usd",
            "USD spent on answered chat completions, by answering model and client",
            ["model", "client"],
        )
        self.tokens = counter(
            self.registry,
            "zelvic_gateway_tokens",
            "Tokens of answered chat completions, by answering model, client and kind "
            "(prompt, completion)",
            ["model", "client", "kind"],
        )
        self.usage_estimated = counter(
            self.registry,
            "zelvic_gateway_usage_estimated",
            "Answers that came without usage, whose tokens (and so spend) were estimated",
            ["model", "client"],
        )
        self.usage_suspicious = counter(
            self.registry,
            "zelvic_gateway_usage_suspicious",
            "Answers whose reported usage was out of range (clamped to [0, 10^9] tokens) or "
            "reported no completion tokens for text that was relayed",
            ["model", "client"],
        )
        self.budget_refused = counter(
            self.registry,
            "zelvic_gateway_budget_exceeded",
            "Requests refused because their client's budget for the period was reached",
            ["client"],
        )
        self.cost_bias = gauge(
            self.registry,
            "zelvic_gateway_cost_bias",
            "The cost bias in force for a client with a spend target: the smallest whose "
            "expected mean price is at most its target",
            ["client"],
        )
        self.dearer_share = gauge(
            self.registry,
            "zelvic_gateway_cost_bias_dearer_share",
            "The share of a steered client's requests routed at the operating point before "
            "its cost bias, which makes the expected mean price its target",
            ["client"],
        )
        self.spend_target = gauge(
            self.registry,
            "zelvic_gateway_spend_target",
            "The mean price a steered client's requests aim for (USD per million tokens, "
            "blended): its spend_target, tightened as its budget's period runs out",
            ["client"],
        )
        self.budget_outage = counter(
            self.registry,
            "zelvic_gateway_budget_outage_requests",
            "Requests of budgeted clients while the store could not be read, by action "
            "(served, refused)",
            ["client", "action"],
        )
        self.shadow_requests = counter(
            self.registry,
            "zelvic_gateway_shadow_requests",
            "Routed prompts sampled for shadow grading, by outcome (graded, dropped: no "
            "room in its queue, over_cap: its daily cap reached, over_share: its client's "
            "even part of the cap spent, failed: nothing graded)",
            ["outcome"],
        )
        self.shadow_spend_usd = counter(
            self.registry,
            "zelvic_gateway_shadow_spend_usd",
            "USD spent by shadow grading: the candidates' answers and the judge's calls",
        )
        self.shadow_judge_failures = counter(
            self.registry,
            "zelvic_gateway_shadow_judge_failures",
            "Shadow answers the judge left ungraded, by kind (unparseable: its reply was "
            "no score twice; failed: its call failed or timed out)",
            ["kind"],
        )
        self.capability_narrowed = counter(
            self.registry,
            "zelvic_gateway_capability_narrowed",
            "Routed chat requests whose candidates a capability narrowed (models that lack it "
            "left out), by capability",
            ["capability"],
        )
        self.no_capable_model = counter(
            self.registry,
            "zelvic_gateway_no_capable_model",
            "Chat requests refused because no model they may use can serve them",
        )
        self.sticky = counter(
            self.registry,
            "zelvic_gateway_sticky",
            "Routed chat requests with stickiness on, by outcome (hit: sent to its "
            "conversation's model; new; expired: idle past sticky_seconds; left: its model no "
            "longer allowed or able, or the profile's clusters changed)",
            ["outcome"],
        )
        # Read when scraped (its table's size), never set on the request path.
        self.sticky_conversations = Gauge(
            "zelvic_gateway_sticky_conversations",
            "Conversations this gateway process holds the model of",
            registry=self.registry,
        )
        self.sticky_evicted = counter(
            self.registry,
            "zelvic_gateway_sticky_evicted",
            "Conversations dropped before their idle limit, for want of room "
            "(sticky_max_conversations)",
        )

        self.log_lines_dropped = counter(
            self.registry,
            "zelvic_gateway_log_lines_dropped",
            "Lines of standard error dropped because it did not keep up",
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
        """The text /metrics answers: this process's metrics, or with several workers every
        worker's (gateway/shared_metrics.py)."""
        if self.shared is not None:
            return generate_latest(self.shared)
        return generate_latest(self.registry)
