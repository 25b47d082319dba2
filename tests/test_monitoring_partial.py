"""Samples with some points missing: estimated, scored against their own
limit, never blamed, and carried by the alarms and the results store."""

import warnings

import numpy as np
import pandas as pd
import pytest

import morvain
from quorvel_services.monitoring import score_window
from quorvel_services.monitoring.alarms import alarm_episodes
from quorvel_services.monitoring.quality import MissingSamplesWarning
from quorvel_services.stores.results_store import ResultsStore

POINTS = [f"p{j}" for j in range(8)]
W = np.random.default_rng(99).normal(size=(3, 8))


def normal(n, seed):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(n, 3)) @ W + 0.5 * rng.normal(size=(n, 8)) + 10


def frame(values):
    return pd.DataFrame(values, columns=POINTS, index=pd.date_range("2026-03-01", periods=len(values), freq="min"))


@pytest.fixture(scope="module")
def record():
    # theoretical limits on many rows: the rate the partial limit promises is the nominal 1 %
    return morvain.train(normal(20000, 1), POINTS, K=3, limits="theory")


def scored(record, values, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", MissingSamplesWarning)
        return score_window(record, frame(values), **kwargs)


@pytest.mark.parametrize("gaps", ["one point throughout", "10 % of cells at random"])
def test_the_partial_limit_keeps_one_percent_on_fresh_normal_data(record, gaps):
    Y = normal(40000, 2)
    if gaps == "one point throughout":
        Y[:, 2] = np.nan
    else:
        Y[np.random.default_rng(3).random(Y.shape) < 0.10] = np.nan
    out = scored(record, Y, max_missing=0.25)
    partial = out[out["status"] == "partial"]
    assert len(partial) > 20000
    # binomial sd at 1 % of 20000+ is 0.07 %; the approximation of the limit adds a little
    assert abs(partial["alarm"].mean() - 0.01) < 0.003


def test_a_missing_point_is_never_flagged_and_has_no_contribution(record):
    Y = normal(300, 4)
    Y[:, 0] += 8  # a fault on the point that then goes missing, and on another
    Y[:, 5] -= 8
    Y[:, 0] = np.nan
    with pytest.warns(MissingSamplesWarning, match=r"300 of 300 samples have some points missing .* points: p0"):
        out = score_window(record, frame(Y))
    assert (out["status"] == "partial").all() and out["alarm"].all()
    assert (out["flag:p0"] == 0).all() and out["contrib:p0"].isna().all()
    assert out["flag:p5"].sum() > 0 and out["contrib:p5"].notna().all()
    assert (out["limit"] != record["Kesi_99"]).all()
    estimates = out.attrs["estimates"]
    assert list(estimates.columns) == POINTS and estimates["p0"].notna().all() and estimates["p1"].isna().all()


def test_the_estimate_is_the_conditional_mean_under_the_model(record):
    Y = normal(5, 5)
    truth = Y[:, 3].copy()
    Y[:, 3] = np.nan
    out = scored(record, Y)
    mean, std = np.array(record["Train_X_mean"]), np.array(record["Train_X_std"])
    P, lam = np.array(record["featVec"]), np.array(record["featValue"])
    R = (P * lam) @ P.T
    seen = [j for j in range(8) if j != 3]
    Z = (Y[:, seen] - mean[seen]) / std[seen]
    expected = mean[3] + std[3] * Z @ np.linalg.solve(R[np.ix_(seen, seen)], R[seen, 3])
    np.testing.assert_allclose(out.attrs["estimates"]["p3"].to_numpy(), expected, rtol=1e-12)
    assert np.corrcoef(expected, truth)[0, 1] > 0 or len(truth) < 3


def test_past_the_share_a_sample_stays_missing_and_complete_ones_are_unchanged(record):
    Y = normal(50, 6)
    whole = scored(record, Y)
    Y[10, :5] = np.nan  # 5 of 8: past half
    Y[20, :4] = np.nan  # 4 of 8: half
    out = scored(record, Y)
    assert out["status"].iloc[10] == "missing" and out["status"].iloc[20] == "partial"
    assert np.isnan(out["phi"].iloc[10]) and out["limit"].iloc[10] == record["Kesi_99"]
    keep = out.index.drop(out.index[[10, 20]])
    pd.testing.assert_frame_equal(out.loc[keep], whole.loc[keep])


def test_a_lagged_model_estimates_every_row_that_reaches_a_gap():
    rec = morvain.train(normal(3000, 8), POINTS, K=3, lags=1)
    Y = normal(30, 9)
    Y[10, 2] = np.nan
    out = scored(rec, Y)
    partial = out.index[out["status"] == "partial"]
    assert list(partial) == list(frame(Y).index[10:12])  # as the current and as the lagged copy
    assert (out.loc[partial, "flag:p2"] == 0).all() and out.loc[partial, "contrib:p2"].isna().all()
    assert out.drop(partial)["contrib:p2"].notna().all()
    estimates = out.attrs["estimates"]
    assert np.isfinite(estimates["p2"].iloc[0]) and np.isnan(estimates["p2"].iloc[1])


def test_partial_samples_count_for_alarms_and_are_stored(record, tmp_path):
    Y = normal(40, 7)
    Y[10:20, 4] += 10
    Y[:, 1] = np.nan
    out = scored(record, Y)
    # the rule counts partial samples: the fault opens an alarm while p1 is out
    episodes = alarm_episodes(out)
    assert len(episodes) == 1 and episodes[0]["start"] == "2026-03-01 00:10:00"
    store = ResultsStore(tmp_path / "results.sqlite")
    store.upsert(5, "v1", out)
    back = store.read(5, "v1")
    assert (back["status"] == "partial").all()
    pd.testing.assert_series_equal(back["limit"], out["limit"])


@pytest.mark.parametrize("suffix", [".parquet", ".json", ".csv"])
def test_partial_samples_are_written_by_run_s_writer(record, tmp_path, suffix):
    # the estimates ride along in the frame's attrs, which pandas would try
    # to put into a Parquet file's metadata as JSON
    from quorvel_services.cli.common import write_frame

    Y = normal(20, 8)
    Y[5:9, 2] = np.nan
    out = scored(record, Y)
    assert (out["status"] == "partial").sum() == 4 and out.attrs
    path = write_frame(out, str(tmp_path / f"scores{suffix}"))
    if suffix == ".parquet":
        back = pd.read_parquet(path).set_index("time")
        assert list(back["status"]) == list(out["status"])
        np.testing.assert_array_equal(back["phi"].to_numpy(), out["phi"].to_numpy())
