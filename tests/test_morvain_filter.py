"""The optional EWMA filter of the combined index: its held-out limit, the choice of lambda, the record."""

import numpy as np
import pytest
from scipy.signal import lfilter

import morvain
from morvain import calibration, filtering


def ar_latent(n, rng, loadings, phi=0.8, noise_phi=0.55, burn=300):
    """Latent AR(1) factors through `loadings`, plus AR(1) noise: serially correlated rows."""
    k, m = loadings.shape
    t = lfilter([1.0], [1.0, -phi], rng.normal(size=(n + burn, k)), axis=0)
    e = lfilter([1.0], [1.0, -noise_phi], rng.normal(size=(n + burn, m)), axis=0)
    return (t @ loadings + e)[burn:]


def filtered_rate(record, X):
    """Share of rows of X whose EWMA of phi / Kesi_99, run from the record's start value, is above its limit."""
    Z = (X - record["Train_X_mean"]) / record["Train_X_std"]
    lam, V = np.array(record["featValue"]), np.array(record["featVec"])
    r = calibration.combined_index(Z, lam, V, record["K"], record) / record["Kesi_99"]
    ewma = filtering.model_filter(record)
    return float(np.mean(ewma.run(r, np.ones(len(r), bool)) > ewma.limit))


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("lam", [0.3, 0.1])
def test_the_filtered_limit_keeps_its_promise_on_fresh_data_of_an_autocorrelated_plant(seed, lam):
    rng = np.random.default_rng(seed)
    loadings = 0.8 * rng.normal(size=(4, 20))
    X = ar_latent(500, rng, loadings)
    fresh = ar_latent(20_000, np.random.default_rng(1000 + seed), loadings)
    record = morvain.train(X, filter=f"ewma:{lam}")
    assert filtered_rate(record, fresh) <= 0.02
    # Kesi_99 stays the raw limit: a scorer that ignores the filter is as right as without it
    assert record["Kesi_99"] == morvain.train(X)["Kesi_99"]
    assert record["filter_limit"] < 1  # pooled samples have a narrower normal band than one sample


def test_the_filter_s_memory_counts_in_its_margin():
    # Measured within blocks of 50 rows, the autocorrelation of an EWMA of
    # lambda 0.1 comes out short; its margin takes at least (2 - lambda) / lambda times phi's own.
    rng = np.random.default_rng(4)
    X = ar_latent(500, rng, 0.8 * rng.normal(size=(4, 20)))
    record = morvain.train(X, filter="ewma:0.1")
    effective = float(record["filter_basis"].split(" excesses counted as ")[1].split()[0])
    assert effective <= 50 / (19 * 1.0)


def test_lambda_auto_follows_the_held_out_rule_on_the_training_rows():
    rng = np.random.default_rng(7)
    X = ar_latent(2000, rng, 0.8 * rng.normal(size=(3, 10)), phi=0.6, noise_phi=0.3)
    record = morvain.train(X, filter="ewma:auto")
    evidence = record["filter_evidence"]
    assert [e["lambda"] for e in evidence] == list(filtering.AUTO_LAMBDAS)
    for e in evidence:
        assert e["candidate"] == (e["held_out_false_alarm_rate"] <= 0.02 and e["autocorrelation_time"] <= 200 / 2)
    candidates = [e for e in evidence if e["candidate"]]
    best = max(e["held_out_detection"] for e in candidates)
    # the largest lambda within one point of the best candidate
    chosen = next(e for e in candidates if e["held_out_detection"] >= best - 0.01)
    assert record["filter_lambda"] == chosen["lambda"] and record["filter_rule"] == "auto"
    # smoothing catches the persistent faults better than the raw index at its own limit
    assert best > evidence[0]["held_out_detection"]
    # the same rows choose the same lambda: nothing but the training rows decides
    assert morvain.train(X, filter="ewma:auto")["filter_evidence"] == evidence


def test_short_blocks_leave_out_the_lambdas_whose_memory_outlasts_them():
    rng = np.random.default_rng(8)
    X = ar_latent(500, rng, 0.8 * rng.normal(size=(3, 10)), phi=0.6, noise_phi=0.3)
    record = morvain.train(X, filter="ewma:auto")
    slow = [e for e in record["filter_evidence"] if e["lambda"] == 0.05]
    assert not slow[0]["candidate"] and slow[0]["autocorrelation_time"] > 25
    assert record["filter_lambda"] > 0.05


def test_no_filter_by_default_and_a_given_lambda_is_recorded():
    X = np.random.default_rng(0).normal(size=(300, 4))
    assert morvain.train(X)["filter"] is None
    record = morvain.train(X, filter="ewma:0.25")
    assert (record["filter"], record["filter_lambda"], record["filter_rule"]) == ("ewma", 0.25, "given")
    assert record["filter_evidence"] is None and record["filter_start"] > 0
    assert 0 <= record["filter_expected_false_alarm_rate"] <= 0.01
    assert "EWMA (lambda 0.25)" in record["filter_basis"]


@pytest.mark.parametrize(
    "asked, message",
    [
        ("ewma:1", "lambda must be in"),
        ("ewma:0", "lambda must be in"),
        ("ewma:fast", "is not a number"),
        ("cusum:0.2", "is not 'ewma:LAMBDA'"),
        (0.2, "filter must be"),
    ],
)
def test_unusable_filters_are_refused(asked, message):
    with pytest.raises(morvain.MorvainError, match=message):
        morvain.train(np.random.default_rng(0).normal(size=(300, 4)), filter=asked)


def test_a_filter_needs_the_held_out_blocks():
    with pytest.raises(morvain.MorvainError, match="calibrated on held-out blocks"):
        morvain.train(np.random.default_rng(0).normal(size=(60, 4)), limits="theory", filter="ewma:0.2")


@pytest.mark.parametrize(
    "change, message",
    [
        ({"filter": "cusum"}, "the only filter is 'ewma'"),
        ({"filter_lambda": 1.5}, "must be in \\(0, 1\\)"),
        ({"filter_limit": 0.0}, "must be positive"),
        ({"filter_start": None}, "must be a finite number"),
    ],
)
def test_the_record_rules_refuse_a_damaged_filter(change, message):
    record = morvain.train(np.random.default_rng(0).normal(size=(300, 4)), filter="ewma:0.2")
    with pytest.raises(morvain.MorvainError, match=message):
        morvain.record.checked_record({**record, **change})


def test_the_filter_runs_on_across_spans_and_skips_samples_not_scored():
    ewma = filtering.EwmaFilter(0.2, 0.7, 0.3)
    r = np.random.default_rng(0).gamma(2.0, 0.2, size=50)
    scored = np.ones(50, bool)
    scored[[5, 6, 30]] = False
    whole = ewma.run(r, scored)
    first, value = ewma.run_on(r[:20], scored[:20])
    second = ewma.run(r[20:], scored[20:], value)
    np.testing.assert_array_equal(np.concatenate([first, second]), whole)  # the same bits
    assert np.isnan(whole[[5, 6, 30]]).all() and whole[7] == 0.2 * r[7] + 0.8 * whole[4]
    assert (1 - 0.2) ** filtering.warm_up_rows(0.2) <= filtering.WARM_UP_WEIGHT


def test_the_command_line_trains_a_filter_and_show_prints_it(tmp_path, capsys):
    from morvain.cli import main

    rng = np.random.default_rng(3)
    X = rng.normal(size=(400, 2)) @ rng.normal(size=(2, 4)) + 0.3 * rng.normal(size=(400, 4))
    csv = tmp_path / "normal.csv"
    csv.write_text("a,b,c,d\n" + "\n".join(",".join(repr(v) for v in row) for row in X.tolist()) + "\n")
    store = tmp_path / "store.sqlite"
    assert main(["train", str(csv), "--model-id", "1", "--version", "v", "--filter", "ewma:auto",
                 "--store", str(store)]) == 0
    trained = capsys.readouterr().out
    record = morvain.show(1, "v", path=store).record
    assert f"filter     ewma, lambda {record['filter_lambda']:g} (auto: " in trained
    assert "LAMBDA  LIMIT" in trained and "EWMA (lambda" in trained
    assert main(["show", "1", "--store", str(store)]) == 0
    assert f"against {record['filter_limit']:.4g}" in capsys.readouterr().out
    # a filter the trainer would refuse is a usage error before the file is read
    assert main(["train", str(csv), "--model-id", "1", "--version", "w", "--filter", "ewma:1.0"]) == 2
    assert "--filter: filter 'ewma:1.0': lambda must be in (0, 1)" in capsys.readouterr().err
