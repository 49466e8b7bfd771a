"""Shadow grading in a real gateway on loopback, against the fake upstreams and a fake judge
model (or a judge that hangs or talks instead of scoring): what is sampled, what is stored
(graded prompts with their texts, only those) and read by `zelvic refit`, the daily cap, the
bounded queue, the texts' retention, and that none of it touches the client's answers."""

from __future__ import annotations

import logging
import random
import threading
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import httpx
import numpy as np
import pytest
from prometheus_client.parser import text_string_to_metric_families
from store.reading import stored_prompt_texts

from gateway.conftest import ENVIRONMENT, KEY, Upstreams, gateway_config
from gateway.fakes import MATH, Behaviour, KeywordEmbedder, ServerThread
from gateway.fakes import profile_document as fake_profile
from zelvic.cli import main
from zelvic.config import SHADOW_CLIENT
from zelvic.gateway import shadow
from zelvic.gateway.app import create_app
from zelvic.gateway.ledger import utc_day
from zelvic.gateway.state import Gateway
from zelvic.grading.rubric import BUILTIN_RUBRIC_NAME
from zelvic.profiles import ProfileDocument, load_profile
from zelvic.store import GradedPrompt, ModelGrade, Spend, Store
from zelvic.toolkit.estimates import estimates_path, fit_estimates
from zelvic.toolkit.refit import DEFAULT_HOLDOUT, held_out

pytestmark = pytest.mark.gateway

JUDGE = "judge/strict"
# The candidates a shadow grading reaches: far/remote's upstream refuses connections.
GRADED_MODELS = {"acme/large", "acme/small", "budget/tiny"}
SCORES = {"large-v2": 0.9, "acme/small": 0.25, "budget/tiny": 0.5}  # by upstream model name


def judged_by_answer(request: dict[str, Any]) -> str:
    """The fake judge: a fixed grade per answering model (the fake answers "answer from X")."""
    content = request["messages"][1]["content"]
    return next(str(score) for name, score in SCORES.items() if f"answer from {name}" in content)


@dataclass
class Shadowed:
    url: str
    store_url: str
    http: httpx.Client

    def chat(
        self, text: str, model: str = "zelvic", key: str | None = None, **body: object
    ) -> httpx.Response:
        messages = [{"role": "user", "content": text}]
        headers = {} if key is None else {"authorization": f"Bearer {key}"}
        answer = self.http.post(
            "/v1/chat/completions",
            json={"model": model, "messages": messages, **body},
            headers=headers,
        )
        assert answer.status_code == 200, answer.text
        return answer

    def metrics(self) -> dict[tuple[str, tuple[tuple[str, str], ...]], float]:
        text = self.http.get("/metrics").text
        return {
            (sample.name, tuple(sorted(sample.labels.items()))): sample.value
            for family in text_string_to_metric_families(text)
            for sample in family.samples
        }

    def shadow(self, outcome: str) -> float:
        key = ("zelvic_gateway_shadow_requests_total", (("outcome", outcome),))
        return self.metrics().get(key, 0.0)

    def judge_failures(self, kind: str) -> float:
        key = ("zelvic_gateway_shadow_judge_failures_total", (("kind", kind),))
        return self.metrics().get(key, 0.0)

    def spent(self) -> float:
        return self.metrics()[("zelvic_gateway_shadow_spend_usd_total", ())]

    def settled(self) -> float:
        """Sampled prompts whose grading has ended, however it ended."""
        outcomes = ("graded", "failed", "dropped", "over_cap", "over_share")
        return sum(self.shadow(o) for o in outcomes)

    def store_written(self, rows: int) -> None:
        wait_until(lambda: len(stored(self.store_url)) >= rows)


def wait_until(condition: Callable[[], bool], seconds: float = 30.0) -> None:
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("not reached in time")
        time.sleep(0.02)


def stored(url: str) -> list[GradedPrompt]:
    with Store.open(url) as store:
        return store.graded.read()


def texts(url: str) -> dict[int, str]:
    with Store.open(url) as store:
        return stored_prompt_texts(store)


@contextmanager
def serve_shadowed(
    upstreams: Upstreams,
    tmp_path: Path,
    store_url: str,
    judge: dict[str, object] | None = None,
    model_tables: dict[str, object] | None = None,
    **learning: object,
) -> Iterator[Shadowed]:
    """A gateway that shadow-grades every routed prompt unless `learning` says otherwise;
    `model_tables` its [model] tables."""
    for fake in (upstreams.fake, upstreams.budget):
        fake.reset()
    upstreams.fake.behaviours[JUDGE] = Behaviour(reply=judged_by_answer)
    profile_path = tmp_path / "profile.json"
    profile_path.write_text(fake_profile().to_json())
    settings = {"shadow_rate": 1.0, "daily_usd_cap": 10.0, "seed": 3, **learning}
    config = gateway_config(
        upstreams.fake_url,
        upstreams.budget_url,
        upstreams.refusing.port,
        store={"url": store_url, "migrate": True},
        judge=judge or {"model": JUDGE},
        learning=settings,
        models=model_tables,
    )
    embedder = KeywordEmbedder()
    gateway = Gateway(config, profile_path, lambda name: embedder)
    try:
        with (
            ServerThread(create_app(gateway)) as server,
            httpx.Client(base_url=server.url, headers=KEY, timeout=20) as http,
        ):
            yield Shadowed(server.url, store_url, http)
    finally:
        gateway.close()


@pytest.fixture
def sqlite_url(tmp_path: Path) -> str:
    return f"sqlite:///{tmp_path / 'zelvic.db'}"


def test_sampled_prompts_are_graded_by_every_candidate_stored_and_refit_reads_them(
    upstreams: Upstreams, tmp_path: Path, store_url: str
) -> None:
    prompts = [f"math question {i}" for i in range(40)]
    with serve_shadowed(upstreams, tmp_path, store_url) as served:
        ids = [served.chat(p).headers["x-zelvic-decision-id"] for p in prompts]
        wait_until(lambda: served.shadow("graded") == len(prompts))
        served.store_written(len(prompts))
        assert served.shadow("failed") == served.judge_failures("failed") == 0
        written = ("zelvic_gateway_store_graded_rows_written_total", ())
        wait_until(lambda: served.metrics()[written] == len(prompts))
        # 3 prompt and 3 completion tokens per answer at the profile's prices; the judge model
        # is not in the profile and has no price configured: its calls count as free.
        per_prompt = 3 * (10 + 30) / 1e6 + 3 * (1 + 3) / 1e6 + 3 * (0.1 + 0.3) / 1e6
        assert served.spent() == pytest.approx(len(prompts) * per_prompt)
    graded = stored(store_url)
    assert [p.decision_id for p in sorted(graded, key=lambda p: p.decision_id or "")] == ids
    for prompt in graded:
        assert (prompt.source, prompt.judge, prompt.rubric) == (
            "shadow",
            JUDGE,
            BUILTIN_RUBRIC_NAME,
        )
        assert prompt.embedding_model == "test-keyword-embedder" and prompt.embedding.shape == (4,)
        assert prompt.grades == {
            "acme/large": ModelGrade(0.9, 3, 3),
            "acme/small": ModelGrade(0.25, 3, 3),
            "budget/tiny": ModelGrade(0.5, 3, 3),
        }
    assert sorted(texts(store_url).values()) == sorted(prompts)
    with Store.open(store_url) as store:
        spend = {s.model: s for s in store.spend.rows(client=SHADOW_CLIENT)}
    assert set(spend) == GRADED_MODELS | {JUDGE}
    assert spend["acme/large"].requests == len(prompts)
    assert spend[JUDGE].usd == 0 and spend[JUDGE].requests == 3 * len(prompts)

    # zelvic refit takes them as graded evidence: the training evidence says every model was
    # right on 20 prompts per cluster; the fitted shadow prompts are all in the math cluster.
    served_profile = tmp_path / "profile.json"
    document = fake_profile()
    labels = np.repeat([0, 1], 20)
    fit_estimates(document, labels, np.zeros((40, 4)), 10.0).save(estimates_path(served_profile))
    refitted = tmp_path / "refit.json"
    assert main(["refit", str(served_profile), "--store", store_url, "-o", str(refitted)]) == 0
    fitted = sum(not held_out(p.id, DEFAULT_HOLDOUT) for p in graded)
    new = ProfileDocument.of(load_profile(refitted)).error_rates
    for model, score in (("acme/large", 0.9), ("acme/small", 0.25), ("budget/tiny", 0.5)):
        errors = fitted * (1 - score)
        overall = errors / (40 + fitted)
        j = document.model_ids.index(model)
        assert new[MATH, j] == pytest.approx((errors + 10 * overall) / (20 + fitted + 10), abs=1e-6)


def test_the_rate_samples_routed_prompts_only_and_only_those_texts_are_stored(
    upstreams: Upstreams, tmp_path: Path, sqlite_url: str
) -> None:
    rate, seed, count = 0.25, 11, 80
    draws = random.Random(seed)
    expected = [i for i in range(count) if draws.random() < rate]  # one draw per routed prompt
    assert 0.1 * count < len(expected) < 0.45 * count  # the seed is no freak
    with serve_shadowed(upstreams, tmp_path, sqlite_url, shadow_rate=rate, seed=seed) as served:
        ids = []
        for i in range(count):
            ids.append(served.chat(f"hello {i}").headers["x-zelvic-decision-id"])
            served.chat(f"pinned {i}", model="acme/small")  # not routed: never sampled
            served.http.post("/v1/route", json={"input": f"routed only {i}"})
        wait_until(lambda: served.shadow("graded") == len(expected))
        served.store_written(len(expected))
    graded = stored(sqlite_url)
    assert sorted(p.decision_id or "" for p in graded) == sorted(ids[i] for i in expected)
    assert sorted(texts(sqlite_url).values()) == sorted(f"hello {i}" for i in expected)


def test_shadow_work_starts_only_after_the_client_has_its_whole_answer(
    upstreams: Upstreams, tmp_path: Path, sqlite_url: str
) -> None:
    gate = threading.Event()
    with serve_shadowed(upstreams, tmp_path, sqlite_url) as served:
        upstreams.budget.behaviours["budget/tiny"] = Behaviour(chunks=2, gates=(gate,))
        body = {"model": "zelvic", "stream": True, "messages": [{"role": "user", "content": "hi"}]}
        with served.http.stream("POST", "/v1/chat/completions", json=body) as stream:
            chunks = stream.iter_raw()
            assert b"part0" in next(chunks)
            time.sleep(0.2)  # room for a shadow call to show up, were it started now
            assert upstreams.fake.received == [] and len(upstreams.budget.received) == 1
            gate.set()
            assert b"[DONE]" in b"".join(chunks)
        wait_until(lambda: served.shadow("graded") == 1)
        assert {r.body["model"] for r in upstreams.fake.received} == {
            "large-v2",
            "acme/small",
            JUDGE,
        }


def test_an_answer_the_client_did_not_get_is_never_sampled(
    upstreams: Upstreams, tmp_path: Path, sqlite_url: str
) -> None:
    """An upstream's refusal of the prompt (a 400 relayed as sent) is no answer to grade: the
    other models would be asked, and paid, for a prompt nobody was answered."""
    with serve_shadowed(upstreams, tmp_path, sqlite_url) as served:
        upstreams.budget.behaviours["budget/tiny"] = Behaviour(first_statuses=[400])
        messages = [{"role": "user", "content": "too long"}]
        refused = served.http.post(
            "/v1/chat/completions", json={"model": "zelvic", "messages": messages}
        )
        assert refused.status_code == 400
        answered = served.chat("hello").headers["x-zelvic-decision-id"]
        wait_until(lambda: served.settled() >= 1)
        served.store_written(1)
        assert served.settled() == 1
    assert [p.decision_id for p in stored(sqlite_url)] == [answered]


@pytest.mark.parametrize(
    ("case", "judge_behaviour", "failing", "outcome", "judge_failure", "grades"),
    [
        ("a judge that hangs", Behaviour(hang=True), (), "failed", "failed", None),
        (
            "a judge that talks",
            Behaviour(reply=lambda r: "Great!"),
            (),
            "failed",
            "unparseable",
            None,
        ),
        ("a judge that fails", Behaviour(status=500), (), "failed", "failed", None),
        # Every other candidate's upstream fails: the client's own model is graded alone.
        ("upstreams that fail", None, ("large-v2", "acme/small"), "graded", None, {"budget/tiny"}),
    ],
)
def test_failures_of_shadow_grading_never_touch_the_clients_answers(
    upstreams: Upstreams,
    tmp_path: Path,
    sqlite_url: str,
    caplog: pytest.LogCaptureFixture,
    case: str,
    judge_behaviour: Behaviour | None,
    failing: tuple[str, ...],
    outcome: str,
    judge_failure: str | None,
    grades: set[str] | None,
) -> None:
    prompts = [f"secret plan {i}" for i in range(5)]
    caplog.set_level(logging.WARNING, logger="zelvic")
    with serve_shadowed(upstreams, tmp_path, sqlite_url, timeout_seconds=1.0) as served:
        if judge_behaviour is not None:
            upstreams.fake.behaviours[JUDGE] = judge_behaviour
        for name in failing:
            upstreams.fake.behaviours[name] = Behaviour(status=500)
        for prompt in prompts:
            answer = served.chat(prompt)
            assert answer.json()["choices"][0]["message"]["content"] == "answer from budget/tiny"
        wait_until(lambda: served.shadow(outcome) == len(prompts))
        if judge_failure is not None:
            assert served.judge_failures(judge_failure) >= len(prompts)
            # One line when the judge starts failing, however many answers it leaves ungraded.
            assert caplog.text.count("left an answer ungraded") == 1
        # The gateway still answers at once while shadow gradings hang or fail.
        assert served.chat("one more").status_code == 200
    assert "secret plan" not in caplog.text
    if grades is not None:
        served.store_written(len(prompts))
        assert all(set(p.grades) == grades for p in stored(sqlite_url))
    else:
        assert stored(sqlite_url) == []


def test_a_fault_in_grading_an_answer_is_logged_once_never_swallowed(
    upstreams: Upstreams,
    tmp_path: Path,
    sqlite_url: str,
    caplog: pytest.LogCaptureFixture,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    async def broken(*args: object) -> None:
        raise RuntimeError("a fault of the gateway's")

    monkeypatch.setattr(shadow, "ask_model", broken)
    caplog.set_level(logging.WARNING, logger="zelvic")
    with serve_shadowed(upstreams, tmp_path, sqlite_url) as served:
        for i in range(3):
            served.chat(f"secret plan {i}")
        wait_until(lambda: served.shadow("failed") == 3)
    faults = [r for r in caplog.records if "a fault of the gateway's" in r.getMessage()]
    assert len(faults) == 1 and faults[0].exc_info is not None
    assert "secret plan" not in caplog.text


def test_a_full_queue_drops_sampled_prompts_without_waiting(
    upstreams: Upstreams, tmp_path: Path, sqlite_url: str
) -> None:
    with serve_shadowed(
        upstreams, tmp_path, sqlite_url, max_in_flight=1, max_queued=1, timeout_seconds=20.0
    ) as served:
        upstreams.fake.behaviours[JUDGE] = Behaviour(hang=True)  # holds its grading's slot
        for i in range(6):
            served.chat(f"hello {i}")
        # One grading in flight, one waiting: the other four had no room.
        assert served.shadow("dropped") == 4
        assert served.shadow("graded") == served.shadow("failed") == 0


def test_a_stopping_gateway_charges_the_calls_it_cut_and_not_the_prompts_still_waiting(
    upstreams: Upstreams, tmp_path: Path, sqlite_url: str
) -> None:
    learning = {
        "max_in_flight": 1,
        "max_queued": 1,
        "timeout_seconds": 20.0,
        "judge_cost_per_1m_input_tokens": 1.0,
        "judge_cost_per_1m_output_tokens": 2.0,
    }
    with serve_shadowed(upstreams, tmp_path, sqlite_url, **learning) as served:
        upstreams.fake.behaviours[JUDGE] = Behaviour(hang=True)  # holds its grading's slot
        served.chat("hello 0")  # graded: its answers come in, then its judge call hangs
        served.chat("hello 1")  # waits for the grading's slot
        wait_until(lambda: any(r.body["model"] == JUDGE for r in upstreams.fake.received))
    with Store.open(sqlite_url) as store:
        spend = {s.model: s for s in store.spend.rows(client=SHADOW_CLIENT)}
    # The first prompt's answers at their usage and its judge calls, cut (or waiting for the
    # judge's upstream), at their reservation; nothing for the second, which asked nobody.
    assert {model: s.requests for model, s in spend.items()} == {
        **dict.fromkeys(GRADED_MODELS, 1),
        JUDGE: 3,
    }
    assert spend[JUDGE].estimated == 3 and spend["acme/large"].estimated == 0


def today_spend(url: str) -> float:
    with Store.open(url) as store:
        return sum(s.usd for s in store.spend.rows(client=SHADOW_CLIENT))


# Answers only (the judge's calls are priced at 0): a prompt reserves about 4.2e-4 USD (its
# answers' max_tokens at every candidate's price) and costs about 1.3e-4.
CAP = 1e-3


def test_graded_prompts_the_store_cannot_take_are_counted_as_lost(
    upstreams: Upstreams, tmp_path: Path, sqlite_url: str
) -> None:
    with Store.open(sqlite_url, migrate=True) as store:
        store.db.execute("DROP TABLE prompt_texts")  # every graded prompt's write fails
    with serve_shadowed(upstreams, tmp_path, sqlite_url) as served:
        served.chat("hello")
        wait_until(lambda: served.shadow("graded") == 1)
        failed = ("zelvic_gateway_store_graded_rows_failed_total", ())
        wait_until(lambda: served.metrics().get(failed) == 1)
        assert served.metrics()[("zelvic_gateway_store_graded_rows_written_total", ())] == 0
    assert stored(sqlite_url) == []


@pytest.mark.parametrize(("spent_before", "graded_at_least"), [(0.0, 2), (CAP - 1e-4, 0)])
def test_the_daily_cap_stops_sampling_before_it_is_passed(
    upstreams: Upstreams,
    tmp_path: Path,
    sqlite_url: str,
    spent_before: float,
    graded_at_least: int,
) -> None:
    with Store.open(sqlite_url, migrate=True) as store:
        if spent_before:  # spent today by an earlier run, or another gateway on the store
            store.spend.add(
                [Spend(SHADOW_CLIENT, "acme/large", utc_day(time.time()), spent_before)]
            )
    learning = {
        "daily_usd_cap": CAP,
        "max_tokens": 10,
        "judge_cost_per_1m_input_tokens": 0.0,
        "judge_cost_per_1m_output_tokens": 0.0,
    }
    count = 20
    with serve_shadowed(upstreams, tmp_path, sqlite_url, **learning) as served:
        for i in range(count):
            served.chat(f"hello {i}")
        wait_until(lambda: served.settled() == count)
        assert served.shadow("graded") >= graded_at_least
        assert served.shadow("over_cap") > 0
        assert served.shadow("graded") + served.shadow("over_cap") == count
        assert spent_before + served.spent() <= CAP
        wait_until(lambda: today_spend(sqlite_url) == pytest.approx(spent_before + served.spent()))
        graded = served.shadow("graded")
    assert len(stored(sqlite_url)) == graded


def test_prompts_of_dense_scripts_are_reserved_at_what_they_may_cost(
    upstreams: Upstreams, tmp_path: Path, sqlite_url: str
) -> None:
    """A CJK prompt bills about a token a character: reserved at four characters a token, 20
    such prompts spent several times the cap; reserved at what they may cost, the cap holds."""
    text = "数" * 2000
    learning = {"daily_usd_cap": 0.1, "max_tokens": 10, "judge_cost_per_1m_input_tokens": 0.0}
    with serve_shadowed(upstreams, tmp_path, sqlite_url, **learning) as served:
        for fake, model in ((upstreams.fake, "acme/large"), (upstreams.fake, "acme/small"),
                            (upstreams.budget, "budget/tiny")):  # fmt: skip
            fake.behaviours[model] = Behaviour(prompt_tokens=len(text))
        for _ in range(20):
            served.chat(text)
        wait_until(lambda: served.settled() == 20)
        assert served.shadow("graded") >= 1 and served.shadow("over_cap") >= 1
        assert served.spent() <= 0.1


def test_one_clients_traffic_cannot_take_the_whole_cap(
    upstreams: Upstreams, tmp_path: Path, sqlite_url: str
) -> None:
    """Two clients whose prompts are sampled: the one that floods is held to its half of the
    cap, and the other's prompts are still graded after the flood."""
    learning = {"daily_usd_cap": 0.004, "max_tokens": 10, "max_queued": 100}
    quiet = ENVIRONMENT["TEST_CLIENT_KEY_2"]
    with serve_shadowed(upstreams, tmp_path, sqlite_url, **learning) as served:
        served.chat("hello from the flood")
        served.chat("hello from the quiet one", key=quiet)
        wait_until(lambda: served.settled() == 2)
        for i in range(40):
            served.chat(f"flood {i}")
        wait_until(lambda: served.settled() == 42)
        assert served.shadow("over_share") >= 1
        graded_before = served.shadow("graded")
        ids = [served.chat(f"quiet {i}", key=quiet).headers["x-zelvic-decision-id"]
               for i in range(3)]  # fmt: skip
        wait_until(lambda: served.settled() == 45)
        assert served.shadow("graded") == graded_before + 3
        assert served.spent() <= 0.004
    assert set(ids) <= {p.decision_id for p in stored(sqlite_url)}


@pytest.mark.parametrize(
    ("case", "judge_behaviour", "charged"),
    [
        ("a judge that hangs past the timeout", Behaviour(hang=True), True),
        (
            "a judge that replies without usage",
            Behaviour(reply=judged_by_answer, usage=False),
            True,
        ),
        ("a judge whose calls fail", Behaviour(status=500), False),
    ],
)
def test_judge_calls_of_unknown_cost_are_spent_at_their_reservation_in_the_store(
    upstreams: Upstreams,
    tmp_path: Path,
    sqlite_url: str,
    case: str,
    judge_behaviour: Behaviour,
    charged: bool,
) -> None:
    """What the cap charged is what the store holds: a refresh of the day's spend from the
    store must not forget calls whose cost nobody reported. A failed call is not billed."""
    learning = {
        "timeout_seconds": 1.0,
        "judge_cost_per_1m_input_tokens": 1.0,
        "judge_cost_per_1m_output_tokens": 2.0,
    }
    with serve_shadowed(upstreams, tmp_path, sqlite_url, **learning) as served:
        upstreams.fake.behaviours[JUDGE] = judge_behaviour
        served.chat("hello")
        wait_until(lambda: served.settled() == 1)
        wait_until(lambda: today_spend(sqlite_url) == pytest.approx(served.spent()))
    with Store.open(sqlite_url) as store:
        judged = [s for s in store.spend.rows(client=SHADOW_CLIENT) if s.model == JUDGE]
    if charged:  # one reservation per answer judged, each marked an estimate
        (judge,) = judged
        assert judge.usd > 0 and judge.requests == judge.estimated == len(GRADED_MODELS)
    else:
        assert sum(s.usd for s in judged) == 0


def test_prompt_texts_are_deleted_after_their_retention_and_their_grades_stay(
    upstreams: Upstreams, tmp_path: Path, sqlite_url: str, capsys: pytest.CaptureFixture[str]
) -> None:
    old_prompt = GradedPrompt(
        embedding=np.ones(4, np.float32),
        embedding_model="test-keyword-embedder",
        grades={"acme/large": ModelGrade(1.0)},
        source="shadow",
        created_ms=int((time.time() - 3 * 86_400) * 1000),
        text="three days old",
    )
    with Store.open(sqlite_url, migrate=True) as store:
        (old_id,) = store.graded.write([old_prompt])
    with serve_shadowed(upstreams, tmp_path, sqlite_url, prompt_retention_days=2) as served:
        served.chat("fresh prompt")
        served.store_written(2)
        # The writer prunes once it has written: the old text goes, the new one stays.
        wait_until(lambda: list(texts(sqlite_url).values()) == ["fresh prompt"])
    assert next(p.id for p in stored(sqlite_url)) == old_id  # its grades stay
    assert main(["store", "prune", "--store", sqlite_url, "--prompt-texts-days", "0"]) == 0
    assert "1 prompt texts" in capsys.readouterr().out
    assert texts(sqlite_url) == {} and len(stored(sqlite_url)) == 2


def test_without_shadow_grading_no_text_is_stored_and_nothing_is_asked(
    upstreams: Upstreams, tmp_path: Path, sqlite_url: str
) -> None:
    with serve_shadowed(upstreams, tmp_path, sqlite_url, shadow_rate=0.0) as served:
        for i in range(10):
            served.chat(f"hello {i}")
        assert served.settled() == 0 and served.spent() == 0.0
    assert [r.body["model"] for r in upstreams.fake.received] == []
    assert stored(sqlite_url) == [] and texts(sqlite_url) == {}


@pytest.mark.parametrize(
    ("asked", "learning", "graded"),
    [
        ({}, {}, GRADED_MODELS),  # every model of the profile (far/remote's upstream refuses)
        ({"zelvic": {"models": ["acme/small", "budget/tiny"]}}, {}, {"acme/small", "budget/tiny"}),
        ({}, {"models": ["acme/large", "far/remote"]}, {"acme/large"}),
        (
            {"zelvic": {"models": ["acme/small", "budget/tiny"]}},
            {"models": ["acme/small"]},
            {"acme/small"},
        ),
    ],
)
def test_the_models_graded_are_those_the_decision_could_choose(
    upstreams: Upstreams,
    tmp_path: Path,
    sqlite_url: str,
    asked: dict[str, object],
    learning: dict[str, object],
    graded: set[str],
) -> None:
    with serve_shadowed(upstreams, tmp_path, sqlite_url, **learning) as served:
        served.chat("hello", **asked)
        wait_until(lambda: served.settled() == 1)
        served.store_written(1)
    (prompt,) = stored(sqlite_url)
    assert set(prompt.grades) == graded
