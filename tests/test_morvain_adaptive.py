"""Adaptive models: the recursive state, the cap, the refusals, the version names and the command line."""

import datetime as dt
import json

import numpy as np
import pytest

import morvain
from morvain import adaptive
from morvain.cli import main
from morvain.components import by_share
from morvain.training import control_limits

POINTS = ["a", "b", "c", "d"]


def plant(n, seed=0, shift=0.0):
    rng = np.random.default_rng(seed)
    t = rng.normal(size=(n, 2))
    return t @ np.array([[1.0, 0.5, -0.4, 0.2], [0.2, 1.0, 0.7, -0.5]]) + 0.3 * rng.normal(size=(n, 4)) + shift


def trained(n=300, forgetting=0.98, max_step=1e9, **train_options):
    record = morvain.train(plant(n), POINTS, **train_options)
    return morvain.make_adaptive(morvain.describe(record), forgetting=forgetting, max_step=max_step)


def state_of(description):
    return description["para"]["Model_info"]["adaptive"]


@pytest.mark.parametrize("blocks", [[0], [1], [50], [30, 1, 0, 70]], ids=["none", "one", "fifty", "several"])
def test_the_recursive_state_is_the_weighted_batch_over_the_same_samples(blocks):
    lam = 0.98
    description, version = trained(forgetting=lam), "v1"
    X0 = plant(300)
    learnt = [X0]
    for i, n in enumerate(blocks):
        X = plant(n, seed=10 + i, shift=0.3 * (i + 1))
        through = f"2026-01-{i + 2:02d} 00:00:00"
        description = morvain.updated(description, X, parent_version=version, through=through)
        version = morvain.version_name(version, through)
        learnt.append(X)
    rows = np.vstack(learnt)
    # The training rows start at weight 1; every sample learnt after a row multiplies its weight by lambda.
    later = np.concatenate([np.full(300, rows.shape[0] - 300), np.arange(rows.shape[0] - 301, -1, -1)])
    w = lam ** later.astype(float)
    W, W2 = w.sum(), (w * w).sum()
    mean = w @ rows / W
    D = rows - mean
    covariance = (D * w[:, None]).T @ D / (W - W2 / W)

    state, record = state_of(description), description["para"]["Model_info"]
    np.testing.assert_allclose(state["mean"], mean, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(state["covariance"], covariance, rtol=1e-10, atol=1e-12)
    assert state["weight"] == pytest.approx(W, rel=1e-12)
    assert state["weight_sq"] == pytest.approx(W2, rel=1e-12)
    assert state["learnt_samples"] == sum(blocks)
    # What pca reads is made from the state as training makes it.
    std = np.sqrt(np.diag(covariance))
    np.testing.assert_allclose(record["Train_X_mean"], mean, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(record["Train_X_std"], std, rtol=1e-10)
    eigval = np.linalg.eigvalsh(covariance / np.outer(std, std))[::-1]
    np.testing.assert_allclose(record["featValue"], eigval, rtol=1e-9, atol=1e-12)
    if sum(blocks):
        K = by_share(np.asarray(record["featValue"]), record["share"]).K
        limits = control_limits(record["featValue"], K, W * W / W2)
        assert record["K"] == K
        assert record["Kesi_99"] == pytest.approx(record["limit_factor"] * limits["Kesi_99"], rel=1e-12)
        assert record["T2CUL_99"] == pytest.approx(limits["T2CUL_99"], rel=1e-12)


def test_no_samples_change_only_the_parent_and_the_end_of_the_span():
    description = trained()
    after = morvain.updated(description, np.empty((0, 4)), parent_version="v1", through="2026-01-02T00:00:00Z")
    before_record, after_record = description["para"]["Model_info"], after["para"]["Model_info"]
    assert {k: v for k, v in after_record.items() if k != "adaptive"} == {
        k: v for k, v in before_record.items() if k != "adaptive"
    }
    changed = {k for k in state_of(after) if state_of(after)[k] != state_of(description)[k]}
    assert changed == {"parent", "through"}
    assert morvain.adaptation(after) == morvain.Adaptation(0.98, 86400, 7200.0, 1e9, "v1", "2026-01-02T00:00:00Z")


def test_the_trained_version_scores_as_trained():
    record = morvain.train(plant(300), POINTS)
    description = morvain.make_adaptive(morvain.describe(record), memory_days=7, sample_period_s=60)
    assert {k: v for k, v in description["para"]["Model_info"].items() if k != "adaptive"} == record
    assert morvain.adaptation(description).forgetting == pytest.approx(np.exp(-60 / (7 * 86400)), rel=1e-15)
    assert morvain.adaptation(morvain.describe(record)) is None


def test_an_update_is_deterministic():
    description, X = trained(), plant(200, seed=5, shift=0.2)
    first, second = (
        json.dumps(morvain.updated(description, X, parent_version="v1", through="2026-01-02 00:00:00"))
        for _ in range(2)
    )
    assert first == second


def test_the_cap_scales_an_update_down_and_says_so():
    description = trained(max_step=0.25)
    old = state_of(description)
    small = morvain.updated(description, plant(20, seed=3), parent_version="v1", through="2026-01-02 00:00:00")
    assert state_of(small)["capped"] is False and state_of(small)["step_scale"] == 1.0
    big = morvain.updated(description, plant(200, seed=3, shift=5.0), parent_version="v1",
                          through="2026-01-02 00:00:00")
    state = state_of(big)
    assert state["capped"] is True and 0 < state["step_scale"] < 1 and state["step"] > 0.25
    moved = np.abs(np.subtract(state["mean"], old["mean"])) / np.sqrt(np.diag(old["covariance"]))
    assert moved.max() == pytest.approx(0.25, rel=1e-9)
    # The weights are scaled with the mean: the capped state is the convex mix of the old and the full one.
    full = adaptive.fold_in(np.asarray(old["mean"]), np.asarray(old["covariance"]), old["weight"],
                            old["weight_sq"], plant(200, seed=3, shift=5.0), 0.98)
    s = state["step_scale"]
    assert state["weight"] == pytest.approx(old["weight"] + s * (full[2] - old["weight"]), rel=1e-12)


@pytest.mark.parametrize(
    "options, message",
    [
        ({"lags": 1}, r"must be a plain model: this one has lags = 1"),
        ({"filter": "ewma:0.2"}, r"must be a plain model: this one has the filter 'ewma'"),
        ({"k_rule": "press"}, r"K rule 'press' needs held-out rows"),
    ],
    ids=["lags", "filter", "press"],
)
def test_models_an_update_cannot_continue_are_refused(tmp_path, options, message):
    record = morvain.train(plant(300), POINTS, **options)
    with pytest.raises(morvain.InputError, match=message):
        morvain.make_adaptive(morvain.describe(record), forgetting=0.99)
    # Nor can such a record be stored with an adaptive state grafted on.
    grafted = dict(record, adaptive=state_of(trained()))
    with pytest.raises(morvain.InputError, match=message):
        morvain.save(1, "v1", grafted, path=tmp_path / "store.sqlite")
    assert not (tmp_path / "store.sqlite").exists()


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"forgetting": 1.0}, r"forgetting is 1.0; it must be in \(0, 1\)"),
        ({"memory_days": 7}, r"needs the sample period"),
        ({"forgetting": 0.9, "memory_days": 7}, r"not both"),
        ({"forgetting": 0.9, "cadence_s": 0}, r"cadence_s must be a whole number"),
        ({"forgetting": 0.9, "max_step": 0}, r"'max_step' is 0.0; it must be positive"),
        ({"forgetting": 0.9, "guard_s": -1}, r"'guard_s' is -1.0"),
    ],
)
def test_parameters_are_checked(kwargs, message):
    with pytest.raises(morvain.InputError, match=message):
        morvain.make_adaptive(morvain.describe(morvain.train(plant(300), POINTS)), **kwargs)


@pytest.mark.parametrize(
    "parent, through, name",
    [
        ("v1", "2026-12-26 00:00:00", "v1+20261226T000000Z"),
        ("v1+20261225T000000Z", "2026-12-26T00:00:00Z", "v1+20261226T000000Z"),
        ("v-2020-06-10 10:49:08+20261225T000000Z+reset1", dt.datetime(2026, 12, 26, 6, 30, 5),
         "v-2020-06-10 10:49:08+20261225T000000Z+reset1+20261226T063005Z"),
        ("v1+20261225T000000Z+reset1+20261226T000000Z", "2026-12-27T00:00:00Z",
         "v1+20261225T000000Z+reset1+20261227T000000Z"),
        ("v1+a", "2026-12-26T00:00:00Z", "v1+a+20261226T000000Z"),
        ("v1", dt.datetime(2026, 12, 26, 1, tzinfo=dt.timezone(dt.timedelta(hours=1))), "v1+20261226T000000Z"),
    ],
)
def test_version_names(parent, through, name):
    assert morvain.version_name(parent, through) == name


@pytest.mark.parametrize(
    "parent, through, message",
    [("", "2026-12-26 00:00:00", "non-empty"), ("v1", "2026-12-26 00:00:00.5", "not a whole second"),
     ("v1", "26.12.2026", "must be a plant time")],
)
def test_version_names_refused(parent, through, message):
    with pytest.raises(morvain.InputError, match=message):
        morvain.version_name(parent, through)


D = dt.datetime


@pytest.mark.parametrize(
    "cadence, start, end, expected",
    [
        (86400, "2026-12-25 13:00:00", "2026-12-27 00:00:00", [D(2026, 12, 26), D(2026, 12, 27)]),
        (86400, "2026-12-26 00:00:00", "2026-12-26 23:59:59", []),  # (start, end]: start itself is not one
        (86400, "2026-12-27 00:00:00", "2026-12-26 00:00:00", []),
        (3600, D(2026, 12, 26, 0, 30), "2026-12-26T02:00:00Z", [D(2026, 12, 26, 1), D(2026, 12, 26, 2)]),
        (7 * 86400, "2026-12-20 00:00:00", "2027-01-01 00:00:00", [D(2026, 12, 24), D(2026, 12, 31)]),  # Thursdays
    ],
)
def test_boundaries_are_whole_cadences_since_the_epoch(cadence, start, end, expected):
    description = morvain.make_adaptive(
        morvain.describe(morvain.train(plant(300), POINTS)), forgetting=0.99, cadence_s=cadence
    )
    assert morvain.boundaries(description, start, end) == expected


def run(capsys, *argv):
    code = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


def test_train_list_show_reset_on_a_store_file(tmp_path, capsys):
    csv, store = tmp_path / "normal.csv", tmp_path / "store.sqlite"
    start = dt.datetime(2026, 1, 1)
    lines = ["time," + ",".join(POINTS)]
    for i, row in enumerate(plant(300).tolist()):
        lines.append((start + dt.timedelta(minutes=i)).strftime("%Y-%m-%d %H:%M:%S") + "," + ",".join(map(repr, row)))
    csv.write_text("\n".join(lines) + "\n", encoding="utf-8")

    code, out, err = run(capsys, "train", csv, "--model-id", 7, "--version", "v1",
                         "--adaptive", "memory=2d,guard=1h,max_step=0.5", "--store", store)
    assert (code, err) == (0, "")
    assert "adaptive   forgetting" in out and "(memory 2880.5 samples = 2 days)" in out
    trained_version = morvain.show(7, "v1", path=store).description
    assert morvain.adaptation(trained_version) == morvain.Adaptation(
        np.exp(-60 / (2 * 86400)), 86400, 3600.0, 0.5, None, None
    )
    learnt = morvain.updated(trained_version, plant(100, seed=4, shift=0.1), parent_version="v1",
                             through="2026-01-02 00:00:00")
    morvain.save(7, morvain.version_name("v1", "2026-01-02 00:00:00"), learnt, path=store)

    assert run(capsys, "reset", 7, "v1", "--store", store)[:2] == (
        0, f"model 7: version 'v1+reset1', a copy of 'v1', is the newest in {store}\n"
    )
    code, out, _ = run(capsys, "list", "--store", store)
    rows = [line.split() for line in out.splitlines()]
    assert rows[0][-1] == "PARENT"
    assert [(r[1], r[-1]) for r in rows[1:]] == [("v1", "3"), ("v1+20260102T000000Z", "v1"), ("v1+reset1", "v1")]

    newest = morvain.show(7, morvain.LATEST, path=store)
    assert newest.version == "v1+reset1"
    assert newest.record == trained_version["para"]["Model_info"] | {"adaptive": state_of(newest.description)}
    assert state_of(newest.description) == state_of(trained_version) | {"parent": "v1", "reset_of": "v1"}
    assert state_of(newest.description)["parent"] == "v1" and state_of(newest.description)["reset_of"] == "v1"

    code, out, _ = run(capsys, "show", 7, "v1+20260102T000000Z", "--store", store)
    assert code == 0
    assert "learnt   100 samples through 2026-01-02T00:00:00Z" in out and "parent   v1" in out

    assert run(capsys, "reset", 7, "v1", "--store", store)[1].startswith("model 7: version 'v1+reset2'")
    fixed = tmp_path / "fixed.csv"
    fixed.write_text(csv.read_text())
    assert run(capsys, "train", fixed, "--model-id", 8, "--version", "v1", "--store", store)[0] == 0
    assert run(capsys, "reset", 8, "v1", "--store", store) == (
        1, "", "morvain: error: model 8 version 'v1' is not adaptive; only an adaptive model's versions are reset\n"
    )


@pytest.mark.parametrize(
    "spec, message",
    [
        ("memory=2d,bogus=1", "'bogus' is not an adaptive parameter"),
        ("memory=2x", "is not a duration"),
        ("memory=2d,forgetting=0.9", "given twice"),
        ("cadence=0.5s", "whole number of seconds"),
    ],
)
def test_bad_adaptive_options_are_usage_errors(tmp_path, capsys, spec, message):
    code, _, err = run(capsys, "train", tmp_path / "x.csv", "--model-id", 1, "--version", "v", "--adaptive", spec)
    assert code == 2 and message in err


def test_a_file_without_times_needs_the_period(tmp_path, capsys):
    csv = tmp_path / "n.csv"
    csv.write_text(",".join(POINTS) + "\n" + "\n".join(",".join(map(repr, r)) for r in plant(300).tolist()) + "\n")
    code, _, err = run(capsys, "train", csv, "--model-id", 1, "--version", "v", "--adaptive",
                       "--store", tmp_path / "s.sqlite")
    assert code == 1 and "the sample period of an adaptive model must be given" in err
    code, out, _ = run(capsys, "train", csv, "--model-id", 1, "--version", "v", "--adaptive", "period=3m",
                       "--store", tmp_path / "s.sqlite")
    assert code == 0 and "= 7 days" in out
