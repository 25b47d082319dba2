"""score_window and fetch_window: a trained model scoring windows of a small
synthetic plant, and windows fetched from the project's historian on
loopback (port 9000, the port the client always asks, of an address of its own)."""

import re
import warnings

import numpy as np
import pandas as pd
import pytest

import morvain
import quorvel
import recon
from quorvel_standins.historian import running_historian
from helpers import free_host
from quorvel_standins.historian_store import load_columns
from quorvel_services.monitoring import (
    DataQualityWarning,
    HistorianError,
    MissingSamplesWarning,
    fetch_window,
    result_columns,
    score_window,
)

HOST = free_host()  # quorvel always asks port 9000: an address of its own
SILENT_HOST = free_host()  # nothing listens here
POINTS = ["FI101", "FI102", "TI103", "PI104", "LI105", "AI106"]
MIXING = np.array([
    [1.0, 0.8, 0.0, 0.5, -0.4, 0.3],
    [0.0, 0.6, 1.0, -0.5, 0.7, 0.2],
])
SCALE = np.array([10.0, 5.0, 80.0, 2.0, 50.0, 0.5])
OFFSET = np.array([100.0, 40.0, 350.0, 12.0, 60.0, 3.0])


def plant(n, seed):
    rng = np.random.default_rng(seed)
    hidden = rng.normal(size=(n, 2))
    return OFFSET + SCALE * (hidden @ MIXING + 0.15 * rng.normal(size=(n, len(POINTS))))


def times(n, start="2024-03-01 00:00:00"):
    return pd.date_range(start, periods=n, freq="300s", name="time")


@pytest.fixture(scope="module")
def record():
    return morvain.train(plant(600, seed=1), POINTS)


@pytest.fixture(scope="module")
def window():
    return pd.DataFrame(plant(120, seed=2), index=times(120), columns=POINTS)


def combined_matrix(record):
    """Φ built the way pca builds it: X_Fai = (featVec · chol(DIAG_Fai))ᵀ, Φ = X_Faiᵀ X_Fai."""
    P = np.array(record["featVec"])
    K = record["K"]
    II = np.array(record["featValue"], dtype=float)
    II[:K] *= record["T2CUL_99"]
    II[K:] = record["QCUL_99"]
    X_Fai = (P @ np.linalg.cholesky(np.linalg.inv(np.diag(II)))).T
    return X_Fai.T @ X_Fai


def standardised(record, X):
    return (X - np.array(record["Train_X_mean"])) / np.array(record["Train_X_std"])


# -- the numbers -------------------------------------------------------------


def test_columns_and_the_combined_index_are_pcas(record, window):
    scored = score_window(record, window)
    result = quorvel.pca(record, [], window.to_numpy())
    assert list(scored.columns) == result_columns(POINTS)
    assert scored.index.equals(window.index) and scored.index.name == "time"
    np.testing.assert_array_equal(scored["phi"].to_numpy(), np.array(result["SPE"]))
    np.testing.assert_array_equal(scored[[f"flag:{p}" for p in POINTS]].to_numpy(), np.array(result["paraState"]))
    assert (scored["limit"] == record["Kesi_99"]).all()
    assert (scored["alarm"] == (scored["phi"] > record["Kesi_99"])).all()
    assert (scored["status"] == "ok").all()
    assert scored["alarm"].dtype == bool and scored["flag:FI101"].dtype == np.int64


def test_t2_and_q_add_up_to_the_combined_index(record, window):
    scored = score_window(record, window)
    joined = scored["T2"] / record["T2CUL_99"] + scored["Q"] / record["QCUL_99"]
    np.testing.assert_allclose(joined, scored["phi"], rtol=1e-10)
    # Q is the squared distance to the model plane, computed independently
    Y = standardised(record, window.to_numpy())
    P = np.array(record["featVec"])[:, :record["K"]]
    np.testing.assert_allclose(scored["Q"], np.sum((Y - Y @ P @ P.T) ** 2, axis=1), rtol=1e-10)


def test_contributions_are_what_reconstruction_removes(record, window):
    """(ξᵢᵀΦy)² / (ξᵢᵀΦξᵢ) equals φ(y) − φ(y − f ξᵢ) with recon's reconstruction along i."""
    scored = score_window(record, window.iloc[:10])
    Phi = combined_matrix(record)
    Y = standardised(record, window.iloc[:10].to_numpy())
    for r, y in enumerate(Y):
        for i, name in enumerate(POINTS):
            f, _ = recon.recon_fault_diagnosis_r_l(y, Phi, [i])
            removed = y @ Phi @ y - (y - f) @ Phi @ (y - f)
            xi = np.eye(len(POINTS))[i]
            formula = (xi @ Phi @ y) ** 2 / (xi @ Phi @ xi)
            assert scored[f"contrib:{name}"].iloc[r] == pytest.approx(formula, rel=1e-9, abs=1e-12)
            assert removed == pytest.approx(formula, rel=1e-7, abs=1e-10)


@pytest.mark.parametrize("faulty", [0, 2, 5])
def test_a_bias_fault_has_the_largest_contribution(record, window, faulty):
    biased = window.copy()
    biased.iloc[60:, faulty] += 4 * record["Train_X_std"][faulty]
    scored = score_window(record, biased).iloc[60:]
    contributions = scored[[f"contrib:{p}" for p in POINTS]].to_numpy()
    assert scored["alarm"].mean() > 0.9
    assert (np.argmax(contributions, axis=1) == faulty).mean() > 0.95


def test_locked_points_of_a_description_are_never_flagged(record, window):
    biased = window.copy()
    biased.iloc[:, 2] += 5 * record["Train_X_std"][2]
    free = score_window(morvain.describe(record), biased)
    locked = score_window(morvain.describe(record, ["TI103"]), biased)
    assert free["flag:TI103"].all()
    assert not locked["flag:TI103"].any()
    result = quorvel.pca(record, [2], biased.to_numpy())
    np.testing.assert_array_equal(locked[[f"flag:{p}" for p in POINTS]].to_numpy(), np.array(result["paraState"]))


def test_long_windows_score_as_one_pca_call_and_print_nothing(record, capfd):
    n = 2300  # pca alone writes a line past its 1051st sample
    long_window = pd.DataFrame(plant(n, seed=3), index=times(n), columns=POINTS)
    scored = score_window(record, long_window)
    assert capfd.readouterr().out == ""
    result = quorvel.pca(record, [], long_window.to_numpy())
    capfd.readouterr()
    np.testing.assert_array_equal(scored["phi"].to_numpy(), np.array(result["SPE"]))


# -- the window's columns --------------------------------------------------------


def test_shuffled_columns_and_an_array_give_the_same_frame(record, window):
    expected = score_window(record, window)
    order = [4, 1, 5, 0, 3, 2]
    shuffled = window.iloc[:, order]
    pd.testing.assert_frame_equal(score_window(record, shuffled), expected)
    as_array = score_window(record, shuffled.to_numpy(), points=[POINTS[j] for j in order],
                            times=[t.strftime("%Y-%m-%d %H:%M:%S") for t in window.index])
    pd.testing.assert_frame_equal(as_array, expected)


@pytest.mark.parametrize("change, message", [
    (lambda w: w.drop(columns=["PI104", "LI105"]).assign(XX9=1.0),
     "the window has no column for the model's point 'PI104' (and 1 more: 'LI105')"),
    (lambda w: w.rename(columns={"AI106": "AI107"}), "the window has no column for the model's point 'AI106'"),
    (lambda w: w.assign(FI102="high"), "the window's column 'FI102' holds values that are not numbers"),
    (lambda w: w.reset_index(drop=True), "the window's times must be timestamps"),
])
def test_a_window_that_does_not_fit_says_which_point(record, window, change, message):
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        score_window(record, change(window))


def as_read_from_a_file(w):
    return w.reset_index().assign(time=lambda f: f["time"].dt.strftime("%Y-%m-%d %H:%M:%S"))


@pytest.mark.parametrize("change, ignored", [
    (lambda w: w.assign(XX9=1.0, note="by hand"),
     "the window's 2 columns are not points of the model and were ignored: 'XX9', 'note' (its points: "
     + ", ".join(POINTS) + ")"),
    (lambda w: as_read_from_a_file(w).assign(XX9="?"), "the window's column 'XX9' is not a point of the model"),
    (lambda w: w.reset_index(), None),
    (as_read_from_a_file, None),
])
def test_points_are_picked_by_name_and_a_time_column_gives_the_times(record, window, change, ignored):
    if ignored is None:
        scored = score_window(record, change(window))
    else:
        with pytest.warns(DataQualityWarning) as caught:
            scored = score_window(record, change(window))
        [warning] = caught
        assert str(warning.message).startswith(ignored)
    pd.testing.assert_frame_equal(scored, score_window(record, window))


def test_an_array_window_ignores_named_columns_that_are_no_points(record, window):
    with pytest.warns(DataQualityWarning, match=r"^the window's column 'XX9' is not a point of the model and was"):
        scored = score_window(record, np.column_stack([window.to_numpy(), np.ones(len(window))]),
                              points=[*POINTS, "XX9"], times=window.index)
    pd.testing.assert_frame_equal(scored, score_window(record, window))


def test_an_array_needs_names_and_times(record, window):
    with pytest.raises(ValueError, match="points= .* and times="):
        score_window(record, window.to_numpy())
    with pytest.raises(ValueError, match="times= has 3 timestamps for a window of 120 samples"):
        score_window(record, window.to_numpy(), points=POINTS, times=window.index[:3])


# -- missing values --------------------------------------------------------------


def test_a_sample_with_a_missing_value_is_not_scored_and_the_rest_unchanged(record, window):
    # past the share of missing points that is estimated (here none is)
    holed = window.copy()
    holed.iloc[7, 3] = np.nan
    holed.iloc[40, 0] = np.inf
    with pytest.warns(MissingSamplesWarning, match=r"2 of 120 samples .* points: FI101, PI104"):
        scored = score_window(record, holed, max_missing=0.0)
    expected = score_window(record, window)
    missing = scored.index[[7, 40]]
    assert (scored.loc[missing, "status"] == "missing").all()
    assert scored.loc[missing, ["T2", "Q", "phi"]].isna().all().all()
    assert not scored.loc[missing, "alarm"].any()
    assert (scored.loc[missing, [f"flag:{p}" for p in POINTS]] == 0).all().all()
    pd.testing.assert_frame_equal(scored.drop(missing), expected.drop(missing))


# -- lagged models ---------------------------------------------------------------


@pytest.fixture(scope="module")
def lagged_record():
    rec = morvain.train(plant(600, seed=1), POINTS, lags=2)
    assert rec["lags"] == 2 and rec["point_names"] == POINTS
    return rec


def test_a_lagged_model_scores_the_augmented_samples(lagged_record, window):
    L = lagged_record["lags"]
    scored = score_window(lagged_record, window)
    assert len(scored) == len(window) - L and scored.index.equals(window.index[L:])
    assert list(scored.columns) == result_columns(POINTS)
    augmented = morvain.lagged(window.to_numpy(), L)
    result = quorvel.pca(lagged_record, [], augmented)
    np.testing.assert_array_equal(scored["phi"].to_numpy(), np.array(result["SPE"]))
    flags = np.array(result["paraState"]).reshape(-1, L + 1, len(POINTS)).max(axis=1)
    np.testing.assert_array_equal(scored[[f"flag:{p}" for p in POINTS]].to_numpy(), flags)
    Phi = combined_matrix(lagged_record)
    Y = standardised(lagged_record, augmented)
    per_column = (Y @ Phi) ** 2 / np.diag(Phi)
    np.testing.assert_allclose(scored[[f"contrib:{p}" for p in POINTS]].to_numpy(),
                               per_column.reshape(-1, L + 1, len(POINTS)).sum(axis=1), rtol=1e-9)


def test_a_lagged_model_marks_every_row_that_reaches_a_missing_sample(lagged_record, window):
    holed = window.copy()
    holed.iloc[10, 1] = np.nan
    with pytest.warns(MissingSamplesWarning):
        scored = score_window(lagged_record, holed, max_missing=0.0)
    missing = scored.index[scored["status"] == "missing"]
    assert list(missing) == list(window.index[10:13])
    expected = score_window(lagged_record, window)
    pd.testing.assert_frame_equal(scored.drop(missing), expected.drop(missing))


def test_a_window_shorter_than_the_lags_gives_no_rows(lagged_record, window):
    scored = score_window(lagged_record, window.iloc[:2])
    assert scored.empty and list(scored.columns) == result_columns(POINTS)


@pytest.mark.parametrize("lags", [0, 2])
def test_a_description_without_record_names_names_its_points_by_point_info(lags):
    # The scheduler and the road once disagreed here for lagged models: the
    # points asked of the historian must be the description's base points.
    rec = morvain.train(plant(300, seed=1), POINTS, lags=lags)
    description = morvain.describe(rec, locked=["TI103"])
    del description["para"]["Model_info"]["point_names"]
    model = morvain.monitored_model(description)
    assert model.points == tuple(POINTS) and model.lags == lags
    assert [description["pointInfo"][j]["name"] for j in model.locked] == morvain.lag_column_names(["TI103"], lags)


# -- data quality ----------------------------------------------------------------


def test_a_flat_point_is_reported_with_its_span(record, window):
    flat = window.assign(LI105=61.5)
    with pytest.warns(DataQualityWarning, match=r"whole window 2024-03-01 00:00:00 \.\. 2024-03-01 09:55:00: "
                                                r"LI105 = 61\.5"):
        score_window(record, flat)


def test_an_ordinary_window_raises_no_quality_warning(record, window):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        score_window(record, window)


# -- fetching from the historian --------------------------------------------------


@pytest.fixture(scope="module")
def historian_store(tmp_path_factory):
    path = tmp_path_factory.mktemp("historian") / "plant.sqlite"
    data = plant(120, seed=2)
    stamps = [t.strftime("%Y-%m-%d %H:%M:%S") for t in times(120)]
    load_columns(path, stamps, {name: data[:, j].tolist() for j, name in enumerate(POINTS)})
    return path


@pytest.fixture
def historian(historian_store, monkeypatch):
    monkeypatch.delenv("QUORVEL_CONFIG", raising=False)
    monkeypatch.setenv("QUORVEL_HISTORIAN_HOST", HOST)
    with running_historian(historian_store, host=HOST):
        yield


def test_fetch_window_gives_the_stored_samples_by_time(historian, window, record):
    fetched = fetch_window(POINTS[::-1], "2024-03-01 00:00:00", "2024-03-01 09:55:00", 300)
    assert list(fetched.columns) == POINTS[::-1]
    pd.testing.assert_frame_equal(fetched[POINTS], window, check_freq=False)
    pd.testing.assert_frame_equal(score_window(record, fetched), score_window(record, window))


def test_ticks_beyond_the_stored_data_are_reported(historian):
    with pytest.warns(DataQualityWarning) as caught:
        score_window(morvain.train(plant(600, seed=1), POINTS),
                     fetch_window(POINTS, "2024-03-01 09:00:00", "2024-03-01 11:00:00", 300))
    [warning] = caught
    assert str(warning.message).startswith(", ".join(POINTS) + ": one value held over 14 samples at the end of "
                                           "the window, 2024-03-01 09:55:00 .. 2024-03-01 11:00:00")


@pytest.mark.parametrize("args, error, message", [
    ((["FI101", "NOPE"], "2024-03-01 00:00:00", "2024-03-01 01:00:00", 300), HistorianError,
     "the historian refused point 'NOPE': unknown point 'NOPE' (HTTP 404)"),
    ((["FI101"], "2024-03-01 00:00", "2024-03-01 01:00:00", 300), ValueError,
     "start: '2024-03-01 00:00' is not a time of the form YYYY-MM-DD HH:MM:SS"),
    ((["FI101"], "2024-03-01 02:00:00", "2024-03-01 01:00:00", 300), ValueError,
     "the end 2024-03-01 01:00:00 is before the start 2024-03-01 02:00:00"),
    ((["FI101"], "2024-03-01 00:00:00", "2024-03-01 01:00:00", 0), ValueError,
     "the interval must be a positive number of seconds, got 0"),
    ((["FI,101"], "2024-03-01 00:00:00", "2024-03-01 01:00:00", 300), ValueError,
     "point name 'FI,101' cannot be requested"),
])
def test_fetch_failures_say_what_was_wrong(historian, args, error, message):
    with pytest.raises(error) as excinfo:
        fetch_window(*args)
    assert str(excinfo.value).startswith(message)


def test_an_unreachable_historian_is_a_historian_error(monkeypatch):
    monkeypatch.delenv("QUORVEL_CONFIG", raising=False)
    monkeypatch.setenv("QUORVEL_HISTORIAN_HOST", SILENT_HOST)
    with pytest.raises(HistorianError, match=f"^the historian at {SILENT_HOST}:9000 cannot be reached: Connection refused$"):
        fetch_window(["FI101"], "2024-03-01 00:00:00", "2024-03-01 01:00:00", 300)


def test_a_model_of_many_points_scores_and_stores_without_any_warning(tmp_path):
    from quorvel_services.stores.results_store import ResultsStore

    rng = np.random.default_rng(5)
    names = [f"P{j:03d}" for j in range(80)]
    loading = rng.normal(size=(4, 80))
    normal = rng.normal(size=(400, 4)) @ loading + 0.3 * rng.normal(size=(400, 80))
    many = pd.DataFrame(rng.normal(size=(30, 4)) @ loading + 0.3 * rng.normal(size=(30, 80)),
                        index=times(30), columns=names)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        scored = score_window(morvain.train(normal, names), many)
        store = ResultsStore(tmp_path / "results.sqlite")
        store.upsert(1, "v1", scored)
        pd.testing.assert_frame_equal(store.read(1, "v1"), scored)
    assert list(scored.columns) == result_columns(names)
