"""How the results store writes a window's rows: whichever way SQLite is
handed them (one statement a block, or a row at a time where SQLite has no
JSON), the table holds exactly the rows of a plain insert-or-replace of
each row, encoded here by hand, bit for bit."""

import math
import sqlite3
import struct

import numpy as np
import pandas as pd
import pytest

from quorvel_services.monitoring import result_frame
from quorvel_services.stores import results_store
from quorvel_services.stores.results_store import ResultsStore

POINTS = ["FI101", "TI102", "PI103"]
STATUS_CODES = {"ok": 0, "partial": 1, "missing": 2, "overflow": 3}


def frame_of(times, seed, statuses=None, estimated=(), odd=False):
    """A scored frame at `times` (texts or datetime64[us]); `estimated`: rows
    of status partial with an estimate of the first point; `odd`: NaN,
    infinities and -0.0 where numbers are."""
    rng = np.random.default_rng(seed)
    index = pd.DatetimeIndex(np.array(times, dtype="datetime64[us]"), name="time")
    n, m = len(index), len(POINTS)
    statuses = list(statuses or ["ok"] * n)
    for row in estimated:
        statuses[row] = "partial"
    numbers = {"T2": rng.random(n) * 9, "Q": rng.random(n), "phi": rng.random(n) * 4, "limit": np.full(n, 3.5),
               "alarm": rng.random(n) > 0.5, "status": statuses}
    for row, status in enumerate(statuses):
        if status == "missing":
            for name in ("T2", "Q", "phi"):
                numbers[name][row] = np.nan
    contributions = rng.normal(size=(n, m))
    if odd:
        numbers["T2"][0], numbers["Q"][0], numbers["phi"][-1] = np.inf, -0.0, -np.inf
        contributions[0, 1], contributions[-1, 0], contributions[-1, 2] = np.nan, -np.inf, -0.0
    frame = result_frame(index, numbers, (rng.random((n, m)) > 0.7).astype(np.int64), contributions, POINTS)
    if estimated:
        values = np.full((len(estimated), m), np.nan)
        values[:, 0] = rng.normal(size=len(estimated))
        frame.attrs["estimates"] = pd.DataFrame(values, index=index[list(estimated)], columns=POINTS)
    return frame


def doubles(values):
    return struct.pack(f"<{len(values)}d", *(v if math.isfinite(v) else math.nan for v in values))


def hand_rows(series, frame):
    """{(series, time): (body, estimates)} of a frame, encoded row by row."""
    estimates = frame.attrs.get("estimates")
    rows = {}
    for time, row in frame.iterrows():
        body = (doubles([row["T2"], row["Q"], row["phi"], row["limit"]])
                + bytes([int(row["alarm"]), STATUS_CODES[row["status"]]])
                + bytes(int(row[f"flag:{p}"]) for p in POINTS)
                + doubles([row[f"contrib:{p}"] for p in POINTS]))
        estimate = None
        if estimates is not None and time in estimates.index:
            estimate = doubles(estimates.loc[time, POINTS].tolist())
        micros = int(np.datetime64(time.to_datetime64(), "us").astype(np.int64))
        rows[(series, micros)] = (body, estimate)
    return rows


def minutes(first, count, every="min"):
    return pd.date_range(first, periods=count, freq=every).to_numpy().astype("datetime64[us]")


WINDOWS = {
    "normal rows": [(7, frame_of(minutes("2024-05-01", 30), 1))],
    "replacing rows": [(7, frame_of(minutes("2024-05-01", 20), 1)),
                       (7, frame_of(minutes("2024-05-01 00:12", 20), 2))],
    "rows with estimates": [(7, frame_of(minutes("2024-05-01", 16), 3, estimated=(0, 8, 9, 15)))],
    "estimates replaced by none": [(7, frame_of(minutes("2024-05-01", 10), 3, estimated=(2, 3))),
                                   (7, frame_of(minutes("2024-05-01", 10), 4))],
    "NaN, infinities and missing samples": [
        (7, frame_of(minutes("2024-05-01", 12), 5, statuses=["ok", "missing"] * 6, odd=True))],
    "one row": [(7, frame_of(minutes("2024-05-01", 1), 6))],
    "empty window": [(7, frame_of(minutes("2024-05-01", 0), 6)), (8, frame_of(minutes("2024-05-01", 3), 6))],
    "times off a grid, out of order": [(7, frame_of(np.array(
        ["2024-05-01T00:00:07.000013", "2024-05-01T00:00:00", "2024-05-01T00:03:00", "2024-05-01T00:01:00",
         "2024-05-01T00:02:00", "2024-06-30T23:59:59.999999", "2024-05-01T00:04:00", "2024-05-01T00:05:00",
         "2024-05-01T00:06:00"], dtype="datetime64[us]"), 7))],
    "times at both ends of the calendar": [(7, frame_of(np.array(
        ["9999-12-31T23:59:59", "0001-01-01T00:00:00", "1969-12-31T23:59:59", "1970-01-01T00:00:00"],
        dtype="datetime64[us]"), 8))],
    "two models, a gap in one": [
        (7, frame_of(np.concatenate([minutes("2024-05-01", 9, "10s"), minutes("2024-05-01 01:00", 9, "10s")]), 9)),
        (8, frame_of(minutes("2024-05-01", 15, "10s"), 10, estimated=(14,))),
        (7, frame_of(minutes("2024-05-01", 12, "10s"), 11, estimated=(3,)))],
    # a window scored again: the same times, other values (and estimates
    # where there were none)
    "a window replaced by other values": [(7, frame_of(minutes("2024-05-01", 20), 1, estimated=(4,))),
                                          (7, frame_of(minutes("2024-05-01", 20), 2, estimated=(5, 6)))],
    "a window replaced by other values twice": [(7, frame_of(minutes("2024-05-01", 15), 1)),
                                                (7, frame_of(minutes("2024-05-01", 15), 2)),
                                                (7, frame_of(minutes("2024-05-01", 15), 3))],
    # rows of the stored grid between those of the new one stay as they are
    "part of a window replaced on a coarser grid": [(7, frame_of(minutes("2024-05-01", 40, "30s"), 1)),
                                                    (7, frame_of(minutes("2024-05-01 00:05", 20), 2))],
    "part of a window replaced on a finer grid": [(7, frame_of(minutes("2024-05-01", 20), 1)),
                                                  (7, frame_of(minutes("2024-05-01 00:10:30", 30, "30s"), 2))],
    "times off a grid replaced": [
        (7, frame_of(np.array(["2024-05-01T00:00:07.000013", "2024-05-01T00:00:00", "2024-05-01T00:01:00",
                               "2024-05-01T00:02:00", "2024-05-01T00:03:00"], dtype="datetime64[us]"), 12)),
        (7, frame_of(np.array(["2024-05-01T00:00:00", "2024-05-01T00:00:07.000013", "2024-05-01T00:02:00",
                               "2024-05-01T00:02:30", "2024-05-01T00:03:00", "2024-05-01T00:09:00"],
                              dtype="datetime64[us]"), 13))],
}


@pytest.mark.parametrize("has_json", [True, False], ids=["one statement a block", "a row at a time"])
@pytest.mark.parametrize("case", list(WINDOWS))
def test_a_window_is_stored_as_a_row_by_row_insert_would_store_it(tmp_path, monkeypatch, case, has_json):
    monkeypatch.setattr(results_store, "_has_json", lambda: has_json)
    monkeypatch.setattr(results_store, "_UPSERT_BLOCK_ROWS", 7)  # blocks within a window, and a block of one row
    path = tmp_path / "results.sqlite"
    store = ResultsStore(path)
    expected, last = {}, {}
    for model, frame in WINDOWS[case]:
        assert store.upsert(model, "v1", frame) == len(frame)
        with sqlite3.connect(path) as conn:
            (series,) = conn.execute("SELECT series FROM model_points WHERE model_id = ?", (str(model),)).fetchone()
        conn.close()
        expected.update(hand_rows(series, frame))
        last[model] = frame
    with sqlite3.connect(path) as conn:
        stored = conn.execute("SELECT series, time, body, estimates, typeof(time), typeof(body), typeof(estimates)"
                              " FROM result ORDER BY series, time").fetchall()
    conn.close()
    assert stored == [(*key, body, estimate, "integer", "blob", "null" if estimate is None else "blob")
                      for key, (body, estimate) in sorted(expected.items())]
    # the last window of each model reads back as it went in, bit for bit
    # (a number that is not finite as NaN)
    for model, frame in last.items():
        if len(frame):
            back = store.read(model, "v1", start=frame.index.min(), end=frame.index.max())
            # the window's own rows, not those kept between them
            estimates = back.attrs.get("estimates", pd.DataFrame())
            back = back[back.index.isin(frame.index)]
            back.attrs["estimates"] = estimates[estimates.index.isin(frame.index)]
            written = frame.sort_index()
            for column in written.columns[written.dtypes == float]:
                written[column] = np.where(np.isfinite(written[column]), written[column], np.nan)
            pd.testing.assert_frame_equal(back, written, check_index_type=False)
            for column in written.columns[written.dtypes == float]:
                assert (back[column].to_numpy().view(np.int64) == written[column].to_numpy().view(np.int64)).all()
            pd.testing.assert_frame_equal(back.attrs["estimates"],
                                          frame.attrs.get("estimates", pd.DataFrame()).sort_index(),
                                          check_index_type=False)
