"""The process behind the scores in the API: per sample and point the
measured value (fetched from the history source for the request) and the
reconstructed one, and per point the model's normal band."""

import warnings
from datetime import datetime

import morvain
import numpy as np
import pandas as pd
import pytest
import requests

from quorvel_standins import demo_plant
from quorvel_services.monitoring import score_window
from quorvel_services.monitoring.values import normal_bands, process_values
from quorvel_services.monitoring.window import combined_index_matrix
from quorvel_services.service import api
from quorvel_services.service.clock import ManualClock
from quorvel_services.service.config import parse_config
from quorvel_services.service.runner import Service
from quorvel_services.service.scheduler import Backend

P = demo_plant.POINTS
START, END = datetime(2020, 1, 2, 0, 0), datetime(2020, 1, 2, 2, 59)
BIAS = demo_plant.Bias(P[5], "2020-01-02 01:00:00", 3.0)


@pytest.fixture(scope="module")
def plant(tmp_path_factory):
    folder = tmp_path_factory.mktemp("values")
    normal = demo_plant.simulate("2020-01-01 00:00:00", "2020-01-01 23:59:00")
    morvain.save("71", "v1", morvain.train(normal.values, P), path=folder / "models.sqlite")
    morvain.save("72", "v1", morvain.train(normal.values, P, lags=2), path=folder / "models.sqlite")
    day = demo_plant.simulate(START, END, faults=[BIAS])
    history = pd.DataFrame(day.columns(), index=pd.DatetimeIndex(day.times, name="time"))
    history.iloc[30, 2] = np.nan  # a sample missing a value
    history.to_csv(folder / "history.csv", date_format="%Y-%m-%d %H:%M:%S")
    return folder


@pytest.fixture(scope="module")
def served(plant, tmp_path_factory):
    results = tmp_path_factory.mktemp("values-results") / "results.sqlite"
    raw = {
        "service": {"host": "127.0.0.1", "port": 0},
        "stores": {"models": str(plant / "models.sqlite"), "results": str(results)},
        "models": [{"id": "71", "version": "v1", "period": 3600, "interval": 60, "window": 3600,
                    "start": START.strftime("%Y-%m-%d %H:%M:%S")}],
    }
    cfg = parse_config(raw, base=plant)
    backend = Backend(cfg.models_store, results, source=str(plant / "history.csv"))
    svc = Service(cfg, clock=ManualClock(START), backend=backend)
    svc.scheduler.loop(until=datetime(2020, 1, 2, 3, 0, 30))
    url = svc.start_server()
    yield url, svc
    svc.stop_server()


def results(url, **params):
    return requests.get(f"{url}/api/results", params={"model": "71", **params}, timeout=30)


def record(plant, model_id="71"):
    return morvain.show(model_id, "v1", path=plant / "models.sqlite").description


def test_the_results_carry_the_measured_and_reconstructed_values_and_the_bands(served, plant):
    url, svc = served
    answer = results(url, values=1, start="2020-01-02 00:00:00", end="2020-01-02 02:59:00")
    assert answer.status_code == 200
    got = answer.json()
    history = pd.read_csv(plant / "history.csv", index_col="time", parse_dates=True)
    times = pd.DatetimeIndex(pd.to_datetime(got["time"]))
    assert len(times) == 180
    description = record(plant)
    info = description["para"]["Model_info"]
    mean, std = np.asarray(info["Train_X_mean"]), np.asarray(info["Train_X_std"])
    measured = np.array([[np.nan if v is None else v for v in got["values"][p]] for p in P]).T
    rebuilt = np.array([[np.nan if v is None else v for v in got["reconstructed"][p]] for p in P]).T
    # the measured values are those of the history, a missing one null
    np.testing.assert_array_equal(measured, history.loc[times, list(P)].to_numpy())
    assert got["values"][P[2]][30] is None and all(got["reconstructed"][p][30] is None for p in P)

    # a point replaced by its reconstruction leaves the sample's phi less its contribution
    Phi = combined_index_matrix(info)
    phi = np.array(got["phi"], dtype=float)
    ok = np.array(got["status"]) == "ok"
    for j, point in enumerate(P):
        replaced = measured[ok].copy()
        replaced[:, j] = rebuilt[ok, j]
        y = (replaced - mean) / std
        left = np.einsum("ij,jk,ik->i", y, Phi, y)
        contribution = np.array(got["contributions"][point], dtype=float)[ok]
        np.testing.assert_allclose(left, phi[ok] - contribution, rtol=1e-7, atol=1e-9)
    # beside phi's: each point's share of T² and of Q by the same rule, a
    # point moved to its best value along its own axis leaves T² (Q) less its share
    K = int(info["K"])
    P_K = np.asarray(info["featVec"])[:, :K]
    for name, index, M in (("T2", "T2", (P_K / np.asarray(info["featValue"])[:K]) @ P_K.T),
                           ("Q", "Q", np.eye(len(P)) - P_K @ P_K.T)):
        y = (measured[ok] - mean) / std
        share = np.array([[np.nan if v is None else v for v in got[f"contributions_{name}"][p]] for p in P]).T[ok]
        np.testing.assert_allclose(share, (y @ M) ** 2 / np.diag(M), rtol=1e-9, atol=1e-12)
        for j in range(len(P)):
            moved = y.copy()
            moved[:, j] -= (y @ M)[:, j] / M[j, j]
            np.testing.assert_allclose(np.einsum("ij,jk,ik->i", moved, M, moved),
                                       np.array(got[index], dtype=float)[ok] - share[:, j], rtol=1e-7, atol=1e-9)
        assert all(got[f"contributions_{name}"][p][30] is None for p in P)
    # the biased sensor reads its bias above what the model expects of it
    biased = ok & (times >= BIAS.start_time)
    j = P.index(BIAS.point)
    offset = np.mean(measured[biased, j] - rebuilt[biased, j]) / demo_plant.normal_sigma(BIAS.point)
    assert 2.0 < offset < 4.0

    # the normal band: the training mean ± 3σ, in the answer and in the overview
    bands = {p: {"mean": mean[j], "std": std[j], "low": mean[j] - 3 * std[j], "high": mean[j] + 3 * std[j]}
             for j, p in enumerate(P)}
    assert list(got["bands"]) == list(P)
    for p in P:
        assert got["bands"][p] == pytest.approx(bands[p], rel=1e-12)
    overview = requests.get(f"{url}/api/models", timeout=10).json()["models"][0]
    assert overview["bands"] == got["bands"]


def test_a_partial_sample_s_estimate_is_stored_and_served_for_its_missing_point_only(served, plant):
    url, _ = served
    got = results(url, start="2020-01-02 00:29:00", end="2020-01-02 00:31:00").json()
    assert got["status"] == ["ok", "partial", "ok"]
    history = pd.read_csv(plant / "history.csv", index_col="time", parse_dates=True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = score_window(record(plant), history.iloc[:60]).attrs["estimates"]
    (value,) = expected[P[2]].dropna()
    assert got["estimates"] == {P[2]: [None, pytest.approx(value, rel=1e-12), None]}
    # a range of complete samples sends none
    assert results(url, start="2020-01-02 00:31:00", end="2020-01-02 00:40:00").json()["estimates"] == {}


def test_without_values_asked_the_answer_is_as_it_was(served):
    url, _ = served
    got = results(url, start="2020-01-02 00:00:00", end="2020-01-02 00:10:00").json()
    assert not {"values", "reconstructed", "bands"} & got.keys() and len(got["time"]) == 11


def test_values_of_a_range_too_long_or_a_source_that_fails_are_refused_with_a_reason(served, monkeypatch, tmp_path):
    url, svc = served
    monkeypatch.setattr(api, "MAX_VALUE_ROWS", 60)
    answer = results(url, values=1, start="2020-01-02 00:00:00", end="2020-01-02 01:00:00")
    assert answer.status_code == 400 and "at most 60 samples" in answer.json()["error"]
    assert results(url, values=1, start="2020-01-02 00:00:00", end="2020-01-02 00:59:00").status_code == 200
    monkeypatch.setattr(svc.backend, "source", str(tmp_path / "gone.csv"))
    answer = results(url, values=1, start="2020-01-02 00:00:00", end="2020-01-02 00:10:00")
    assert answer.status_code == 502 and answer.json()["error"].startswith("historian")
    # the scores themselves are still served
    assert results(url, start="2020-01-02 00:00:00", end="2020-01-02 00:10:00").status_code == 200


def test_a_lagged_model_reconstructs_the_current_copy_of_samples_with_their_history(plant):
    description = record(plant, "72")
    history = pd.read_csv(plant / "history.csv", index_col="time", parse_dates=True)
    window = history.iloc[:60]
    measured, rebuilt = process_values(description, window)
    with pytest.warns(Warning):  # the sample missing a value
        scores = score_window(description, window)  # from the third sample on
    assert rebuilt.iloc[:2].isna().all().all() and len(scores) == 58
    # a point's lagged copies sum into its contribution, so the check is on
    # phi of the augmented sample with only the current copy replaced
    info = description["para"]["Model_info"]
    mean, std = np.asarray(info["Train_X_mean"]), np.asarray(info["Train_X_std"])
    Phi = combined_index_matrix(info)
    raw = window[list(P)].to_numpy()
    k = 40  # a complete sample, its history too
    augmented = np.concatenate([raw[k], raw[k - 1], raw[k - 2]])
    for j in range(len(P)):
        changed = augmented.copy()
        changed[j] = rebuilt.iloc[k, j]
        y0, y1 = (augmented - mean) / std, (changed - mean) / std
        removed = (Phi @ y0)[j] ** 2 / Phi[j, j]
        assert y1 @ Phi @ y1 == pytest.approx(y0 @ Phi @ y0 - removed, rel=1e-9)
    assert normal_bands(description)[P[0]]["mean"] == pytest.approx(float(info["Train_X_mean"][0]))
    np.testing.assert_array_equal(measured.to_numpy(), raw)
