"""CSV output of a scored frame: the text pandas' writer made of it, byte for
byte, made column by column (awkward numbers, names that need quoting,
fractions of seconds, blocks of rows, an empty frame, standard output)."""

import io

import numpy as np
import pandas as pd
import pytest

from quorvel_services import plant_time
from quorvel_services.cli import common
from quorvel_services.monitoring import result_frame


def pandas_text(frame):
    # what --out x.csv wrote before: pandas' own writer
    table = frame.drop(columns=["status"])
    table.insert(0, "time", [plant_time.format(pd.Timestamp(t)) for t in frame.index])
    return table.to_csv(index=False, lineterminator="\n")


def frame_of(points, n, seed, index=None):
    rng = np.random.default_rng(seed)
    index = index if index is not None else pd.date_range("2024-05-01", periods=n, freq="min", name="time")
    numbers = {"T2": rng.normal(5, 3, n), "Q": rng.random(n) * 10.0 ** rng.integers(-8, 20, n),
               "phi": rng.normal(1, 1, n), "limit": np.full(n, 3.4561234), "alarm": rng.random(n) > 0.7,
               "status": np.where(rng.random(n) > 0.9, "missing", "ok")}
    specials = [np.nan, -0.0, 0.0, 1.0, 1e-05, 1e16, 1e15, np.inf, -np.inf, 5e-324, 123.0, -7.25e-300]
    for name in ("T2", "Q", "phi"):
        numbers[name][:: 3] = rng.choice(specials, size=len(numbers[name][:: 3]))
    contributions = rng.normal(0, 1, (n, len(points)))
    contributions[::4, :] = rng.choice(specials, size=contributions[::4, :].shape)
    flags = (rng.random((n, len(points))) > 0.8).astype(np.int64)
    return result_frame(index, numbers, flags, contributions, points)


CASES = {
    "plain": (["FI101", "TI102"], 500, None),
    "names that need quoting": (['A,B', 'say "x"', "DCS1:TI1003.PV", "温度", "new\nline"], 40, None),
    "fractions of seconds": (["P"], 30, pd.DatetimeIndex(
        [pd.Timestamp("0999-12-31 23:59:59.5") + pd.Timedelta(microseconds=k * 1_234_567) for k in range(30)],
        name="time")),
    "no points": ([], 20, None),
    "empty": (["P", "Q"], 0, None),
}


@pytest.mark.parametrize("case", CASES)
def test_csv_text_is_pandas_text(tmp_path, monkeypatch, case):
    monkeypatch.setattr(common, "_CSV_BLOCK_ROWS", 7)  # several blocks, one of them short
    points, n, index = CASES[case]
    frame = frame_of(points, n, seed=len(case), index=index)
    out = tmp_path / "scores.csv"
    common.write_frame(frame, str(out))
    assert out.read_bytes().decode("utf-8") == pandas_text(frame)


def test_csv_on_standard_output_is_the_same_text(monkeypatch):
    frame = frame_of(["A", "B"], 100, seed=1)
    captured = io.StringIO()
    monkeypatch.setattr("sys.stdout", captured)
    assert common.write_frame(frame, "-") == "standard output"
    assert captured.getvalue() == pandas_text(frame)
