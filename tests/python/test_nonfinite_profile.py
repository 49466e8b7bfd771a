"""A profile whose error rates or prices are not finite numbers passes `validate()` (the format
allows any float) but cannot be ranked: every routing path refuses it with one message naming
the model, instead of choosing by the profile's order of models."""

from __future__ import annotations

import math

import numpy as np
import pytest

from zelvic.cli import main
from zelvic.profiles import ModelEntry, ProfileDocument, RoutingSettings, save_profile
from zelvic.routing import ProfileRouter

GOOD = ModelEntry("b", "good", 2.0, 2.0, (0.1, 0.1))
NAN, INF = math.nan, math.inf

CASES = {
    "NaN error rate": (
        ModelEntry("a", "odd", 1.0, 1.0, (NAN, 0.2)),
        "model a/odd: error rate in cluster 0 is nan, not a finite number",
    ),
    "infinite input price": (
        ModelEntry("a", "odd", INF, 1.0, (0.3, 0.2)),
        "model a/odd: cost_per_1m_input_tokens is inf, not a finite number",
    ),
    "infinite output price": (
        ModelEntry("a", "odd", 1.0, INF, (0.3, 0.2)),
        "model a/odd: cost_per_1m_output_tokens is inf, not a finite number",
    ),
    "NaN price": (
        ModelEntry("a", "odd", NAN, 1.0, (0.3, 0.2)),
        "model a/odd: cost_per_1m_input_tokens is nan, not a finite number",
    ),
}


def document(odd: ModelEntry) -> ProfileDocument:
    return ProfileDocument(
        centres=np.eye(2, 4), models=(odd, GOOD), embedding_model="x", routing=RoutingSettings()
    )


@pytest.mark.parametrize("case", CASES)
def test_a_profile_with_values_that_cannot_be_ranked_is_refused(case, tmp_path, capsys) -> None:
    odd, message = CASES[case]
    profile = document(odd).to_profile()
    profile.validate()  # the format lets it through
    with pytest.raises(ValueError) as refused:
        ProfileRouter(profile)
    assert str(refused.value) == message

    path = tmp_path / "profile.msgpack"  # JSON has no NaN or infinity
    save_profile(profile, path)
    rows = tmp_path / "rows.npy"
    np.save(rows, np.eye(2, 4, dtype=np.float32))
    assert main(["route", "--profile", str(path), str(rows)]) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and message in err, err


@pytest.mark.parametrize("case", ["NaN error rate", "infinite input price"])
def test_the_batch_router_refuses_it_before_reading_any_input(case, tmp_path) -> None:
    pytest.importorskip("pyarrow")
    from zelvic.batch import BatchSettings
    from zelvic.batch.local_engine import route_local

    odd, message = CASES[case]
    path = tmp_path / "profile.msgpack"  # JSON has no NaN or infinity
    save_profile(document(odd).to_profile(), path)
    output = tmp_path / "routed.parquet"
    settings = BatchSettings(str(path), embedding_column="embedding")
    with pytest.raises(ValueError, match=message):
        route_local([str(tmp_path / "nothing-*.parquet")], str(output), settings)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["profile.msgpack"]
