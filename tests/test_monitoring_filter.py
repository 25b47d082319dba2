"""The scoring road with a model's EWMA filter: its columns, its alarm, its state across spans, the warm-up."""

import datetime as dt

import morvain
import numpy as np
import pandas as pd
import pytest
from scipy.signal import lfilter

from quorvel_services.monitoring import score_span, score_window

START = dt.datetime(2024, 3, 1)
STEP = dt.timedelta(minutes=1)
POINTS = ["a", "b", "c", "d", "e"]


def plant(n, seed):
    rng = np.random.default_rng(seed)
    t = lfilter([1.0], [1.0, -0.8], rng.normal(size=(n, 2)), axis=0)
    return t @ np.array([[1.0, 0.8, -0.5, 0.3, 0.0], [0.0, 0.4, 0.6, -0.7, 1.0]]) + 0.3 * rng.normal(size=(n, 5))


@pytest.fixture(scope="module")
def history(tmp_path_factory):
    """A day of history every minute, with a small bias on one point from noon, and the filtered model."""
    folder = tmp_path_factory.mktemp("history")
    values = plant(1440, seed=2)
    values[720:, 2] += 1.2
    times = pd.date_range(START, periods=1440, freq="min").strftime("%Y-%m-%d %H:%M:%S")
    pd.DataFrame({"time": times, **{p: values[:, j] for j, p in enumerate(POINTS)}}).to_csv(
        folder / "history.csv", index=False)
    record = morvain.train(plant(1000, seed=1), POINTS, filter="ewma:0.2")
    return folder, morvain.describe(record)


def test_a_filtered_model_adds_its_index_and_judges_its_alarm_by_it(history):
    folder, description = history
    frame = score_span(description, START + 300 * STEP, START + 1000 * STEP, 60, str(folder)).frame
    columns = list(frame.columns)
    assert columns[columns.index("status") + 1:columns.index("status") + 3] == ["phi_filtered", "limit_filtered"]
    record = description["para"]["Model_info"]
    np.testing.assert_allclose(frame["limit_filtered"], record["filter_limit"] * record["Kesi_99"], rtol=1e-15)
    assert (frame["alarm"] == (frame["phi_filtered"] > frame["limit_filtered"])).all()
    # phi and limit stay the raw ones: those of the same model without its filter
    raw = {k: v for k, v in record.items() if not k.startswith("filter")}
    plain = score_span(raw, START + 300 * STEP, START + 1000 * STEP, 60, str(folder)).frame
    # (to rounding: the filtered span fetched its warm-up, and a product of more rows rounds otherwise)
    pd.testing.assert_frame_equal(frame[plain.columns.drop("alarm")], plain.drop(columns="alarm"), rtol=1e-12)
    assert "phi_filtered" not in plain and (plain["alarm"] == (plain["phi"] > plain["limit"])).all()
    # the bias from noon on is what the filtered alarm sees
    assert frame["alarm"][:"2024-03-01 11:59"].mean() < 0.02 < 0.5 < frame["alarm"]["2024-03-01 12:30":].mean()


def test_spans_that_carry_the_state_give_the_scores_of_one_span(history):
    folder, description = history
    whole = score_span(description, START + 300 * STEP, START + 1000 * STEP, 60, str(folder))
    frames, state = [], None
    for first, last in ((300, 499), (500, 500), (501, 1000)):
        span = score_span(description, START + first * STEP, START + last * STEP, 60, str(folder), filter_state=state)
        frames.append(span.frame)
        state = span.filter_state
    # the same numbers up to the rounding of products over windows of other lengths
    pd.testing.assert_frame_equal(pd.concat(frames), whole.frame, rtol=1e-12)
    assert state["next"] == whole.filter_state["next"] == "2024-03-01 16:41:00"
    np.testing.assert_allclose(state["value"], whole.filter_state["value"], rtol=1e-12)


def test_a_span_without_the_state_before_it_warms_the_filter_up_on_the_ticks_before(history):
    folder, description = history
    whole = score_span(description, START + 300 * STEP, START + 1000 * STEP, 60, str(folder)).frame
    stale = score_span(description, START + 300 * STEP, START + 400 * STEP, 60, str(folder)).filter_state
    # no state, or one that ended elsewhere: the span starts with the warm-up
    for state in (None, stale):
        later = score_span(description, START + 700 * STEP, START + 1000 * STEP, 60, str(folder),
                           filter_state=state).frame
        gap = abs(whole["phi_filtered"].iloc[400] - description["para"]["Model_info"]["filter_start"])
        np.testing.assert_allclose(later["phi_filtered"], whole["phi_filtered"].iloc[400:], rtol=0, atol=1e-6 * gap + 1e-12)
        assert not np.array_equal(later["phi_filtered"], whole["phi_filtered"].iloc[400:])


def test_score_window_itself_stays_raw(history):
    # the filter needs what came before a window: score_window, which sees one window alone, leaves it out
    folder, description = history
    window = pd.read_csv(folder / "history.csv").iloc[:100]
    frame = score_window(description, window)
    assert "phi_filtered" not in frame and (frame["alarm"] == (frame["phi"] > frame["limit"])).all()


def test_run_writes_the_filtered_index_and_stores_the_filtered_alarm(history, tmp_path, monkeypatch, capsys):
    import morvain.store

    from quorvel_services.cli import main
    from quorvel_services.stores.results_store import ResultsStore

    folder, description = history
    monkeypatch.delenv("QUORVEL_CONFIG", raising=False)
    models, results = tmp_path / "models.sqlite", tmp_path / "results.sqlite"
    morvain.store.save(70, "f", description, path=models)
    out = tmp_path / "scores.csv"
    assert main(["run", "--model-id", "70", "--version", "f", "--start", "2024-03-01 10:00:00", "--end",
                 "2024-03-01 14:00:00", "--interval", "60", "--source", str(folder), "--model-store", str(models),
                 "--results", str(results), "--out", str(out), "--store"]) == 0
    capsys.readouterr()
    written = pd.read_csv(out)
    assert list(written.columns[:8]) == ["time", "T2", "Q", "phi", "limit", "alarm", "phi_filtered", "limit_filtered"]
    stored = ResultsStore(results).read("70", version="f")
    assert "phi_filtered" not in stored and (stored["alarm"].to_numpy() == written["alarm"].to_numpy()).all()
    whole = score_span(description, START + 600 * STEP, START + 840 * STEP, 60, str(folder)).frame
    np.testing.assert_allclose(written["phi_filtered"], whole["phi_filtered"], rtol=1e-12)
