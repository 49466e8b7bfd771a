"""Profile versions on SQLite and PostgreSQL: lineages of served files (idempotent, and one root
however many gateways start together), the version in force after promotions and rollbacks,
the refit lease, the evidence counts that trigger refits, and retention that never deletes a
promoted version."""

from __future__ import annotations

import threading
from collections.abc import Iterator

import pytest

from store.records import decision, graded
from zelvic.store import Outcome, Store, StoreError
from zelvic.store import versions as versions_module

DOC = b"\x81\xa4test"  # the store keeps the bytes as given


@pytest.fixture
def store(store_url: str) -> Iterator[Store]:
    with Store.open(store_url, migrate=True) as opened:
        yield opened


def test_a_served_file_joins_the_lineage_of_its_digest_or_starts_its_own(store: Store) -> None:
    versions = store.versions
    root = versions.ensure_lineage(DOC, '{"kind": "x"}', "d1")
    assert (root.lineage, root.parent, root.kind, root.digest) == ("d1", None, "imported", "d1")
    assert root.promoted_ms is not None and versions.in_force_id("d1") == root.id
    assert versions.ensure_lineage(b"other bytes", None, "d1") == root  # idempotent
    refit = versions.add(root.id, "refit", b"refit", None, "d2", {"decision": "x"}, promote=True)
    assert (refit.lineage, refit.parent, refit.report) == ("d1", root.id, {"decision": "x"})
    # A file exported from the store stays in its lineage, and is not promoted by serving it.
    assert versions.ensure_lineage(b"refit", None, "d2") == refit
    older = versions.ensure_lineage(DOC, None, "d1")
    assert older == root and versions.in_force_id("d1") == refit.id
    # A new file starts a lineage of its own: the old lineage never overrides it.
    new = versions.ensure_lineage(b"new", None, "d3")
    assert (new.lineage, new.id) == ("d3", refit.id + 1) and versions.in_force_id("d3") == new.id
    stored = versions.version(root.id)
    assert stored is not None and (stored.document, stored.estimates) == (DOC, '{"kind": "x"}')


def test_gateways_starting_together_agree_on_one_root(store_url: str, monkeypatch) -> None:
    with Store.open(store_url, migrate=True) as first, Store.open(store_url) as second:
        # Interleaved by hand: the second looked before the first's root was committed.
        made = first.versions.ensure_lineage(DOC, None, "race")
        looks = iter([None])
        real = second.versions.by_digest
        monkeypatch.setattr(
            second.versions, "by_digest", lambda digest: next(looks, None) or real(digest)
        )
        assert second.versions.ensure_lineage(DOC, None, "race") == made
    # And truly at once: two gateways, a connection each, over and over.
    barrier, found = threading.Barrier(2), {}

    def start(gateway: int) -> None:
        with Store.open(store_url) as store:
            for digest in ("a", "b", "c", "d"):
                barrier.wait()
                found[(gateway, digest)] = store.versions.ensure_lineage(DOC, None, digest)

    threads = [threading.Thread(target=start, args=(gateway,)) for gateway in (1, 2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for digest in ("a", "b", "c", "d"):
        assert found[(1, digest)] == found[(2, digest)]
    with Store.open(store_url) as store:
        assert [v.parent for v in store.versions.versions()] == [None] * 5


def test_the_last_promoted_version_is_in_force(store: Store, monkeypatch) -> None:
    versions = store.versions
    root = versions.ensure_lineage(DOC, None, "root")
    monkeypatch.setattr(versions_module, "clock_ms", lambda: 5_000)  # all in one millisecond
    second = versions.add(root.id, "refit", b"2", None, "two", promote=True)
    refused = versions.add(second.id, "refit", b"3", None, "three")
    assert refused.promoted_ms is None and versions.in_force_id("root") == second.id
    stamp = versions.stamp("root")
    # Rolling back, then forward again, within the same millisecond: each is in force in turn.
    back = versions.promote(root.id)
    assert versions.in_force_id("root") == root.id and versions.stamp("root") != stamp
    assert back.promoted_ms is not None and second.promoted_ms is not None
    assert back.promoted_ms > second.promoted_ms
    versions.promote(refused.id)
    in_force = versions.in_force("root")
    assert in_force is not None and in_force.version.id == refused.id
    assert in_force.document == b"3"
    # A refit whose parent lost its place while it ran is kept, unpromoted.
    late = versions.add(second.id, "refit", b"4", None, "four", promote=True, only_over_parent=True)
    assert late.promoted_ms is None and versions.in_force_id("root") == refused.id
    assert [v.id for v in versions.versions("root")] == [late.id, refused.id, second.id, root.id]
    versions.ensure_lineage(b"x", None, "another")
    assert len(versions.versions()) == 5 and len(versions.versions("another")) == 1


@pytest.mark.parametrize(
    "act",
    [
        lambda v: v.promote(99),
        lambda v: v.add(99, "refit", b"", None, "d"),
    ],
)
def test_an_unknown_version_is_a_one_line_error(store: Store, act) -> None:
    with pytest.raises(StoreError, match=r"^store .*: no profile version 99$"):
        act(store.versions)


def test_the_refit_lease_has_one_holder_until_it_expires(store_url: str) -> None:
    with Store.open(store_url, migrate=True) as one, Store.open(store_url) as two:
        a, b = one.versions, two.versions
        assert a.take_lease("refit:x", "gateway-a", 60, now_ms=1_000)
        assert not b.take_lease("refit:x", "gateway-b", 60, now_ms=30_000)
        assert b.take_lease("refit:y", "gateway-b", 60, now_ms=30_000)  # another lineage's
        assert a.take_lease("refit:x", "gateway-a", 60, now_ms=30_000)  # mine: taken again
        assert a.renew_lease("refit:x", "gateway-a", 60, now_ms=80_000)  # until 140 s
        assert not b.take_lease("refit:x", "gateway-b", 60, now_ms=139_999)
        # Its holder died: once it expired, another takes it, and the dead one cannot renew.
        assert b.take_lease("refit:x", "gateway-b", 60, now_ms=140_000)
        assert not a.renew_lease("refit:x", "gateway-a", 60, now_ms=140_001)
        a.release_lease("refit:x", "gateway-a")  # not a's: nothing happens
        assert not a.take_lease("refit:x", "gateway-a", 60, now_ms=150_000)
        b.release_lease("refit:x", "gateway-b")
        assert a.take_lease("refit:x", "gateway-a", 60, now_ms=150_000)


def test_evidence_since_counts_the_encoders_graded_prompts_and_new_outcomes(store: Store) -> None:
    store.graded.write(
        [
            graded([1.0, 0.0], {"acme/large": 1.0}, created_ms=1_000),
            graded([1.0, 0.0], {"acme/large": 1.0}, created_ms=2_000),
            graded([1.0, 0.0], {"acme/large": 1.0}, created_ms=3_000),
            graded([1.0, 0.0], {"acme/large": 1.0}, created_ms=3_000, embedding_model="other"),
        ]
    )
    ours, theirs = decision(clusters_digest="ours"), decision(clusters_digest="theirs")
    store.decisions.write([ours, theirs])
    store.outcomes.record_all(
        [
            Outcome(ours.id, 1.0, "feedback", recorded_ms=2_500),
            Outcome(theirs.id, 0.0, "x", None, 500),
        ]
    )
    versions = store.versions
    assert versions.evidence_since(1_000, "test-encoder").graded == 2
    assert versions.evidence_since(0, "other").graded == 1
    assert versions.evidence_since(0, "test-encoder").outcomes == 2
    assert versions.evidence_since(1_000, "test-encoder").outcomes == 1
    assert versions.evidence_since(0, "test-encoder", "theirs").outcomes == 1
    assert versions.evidence_since(1_000, "test-encoder", "theirs").outcomes == 0


def test_retention_deletes_only_old_versions_never_promoted(store: Store, monkeypatch) -> None:
    versions = store.versions
    times = iter(range(1_000, 100_000, 1_000))
    monkeypatch.setattr(versions_module, "clock_ms", lambda: next(times))
    root = versions.ensure_lineage(DOC, None, "root")
    refused = versions.add(root.id, "refit", b"", None, "r1")
    child = versions.add(refused.id, "refit", b"", None, "r2", promote=True)
    grandchild = versions.add(child.id, "refit", b"", None, "r3")
    young = versions.add(child.id, "refit", b"", None, "r4")
    assert grandchild.created_ms < young.created_ms
    # The refused one and the grandchild go; the root and the child stay, promoted long ago.
    assert versions.prune(young.created_ms) == 2
    left = {v.id: v.parent for v in versions.versions()}
    assert left == {root.id: None, child.id: root.id, young.id: child.id}
