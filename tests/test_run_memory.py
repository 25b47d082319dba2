"""The steps of a long run that hold less at once than the plain way and
give the same numbers: the fetched window kept as the array scoring reads,
window_statistics' element-wise steps in place, Parquet written a row group
at a time."""

import numpy as np
import pandas as pd
import pyarrow.parquet as pq
import pytest

import morvain
from quorvel_services.cli import common
from quorvel_services.monitoring import result_frame, window_statistics
from quorvel_services.monitoring.partial import with_estimate_columns
from quorvel_services.sources.historian import _Asked

POINTS = ["a", "b", "c", "d"]


def test_a_fetched_window_is_the_frame_of_its_columns_over_one_array_scoring_reads_as_it_is():
    asked = _Asked.of(POINTS, "2026-05-01 00:00:00", "2026-05-01 00:09:00", 60)
    rng = np.random.default_rng(3)
    columns = {name: rng.normal(size=10) for name in POINTS}
    expected = pd.DataFrame(dict(columns), index=pd.date_range("2026-05-01", periods=10, freq="min", name="time")
                            .as_unit("us"))
    got = asked.frame(columns)
    pd.testing.assert_frame_equal(got, expected, check_exact=True, check_freq=False)
    assert columns == {}  # taken: each column let go once copied
    values = got.to_numpy()
    assert values.flags.c_contiguous and np.shares_memory(values, got.to_numpy())


@pytest.mark.parametrize("lags", [0, 2])
def test_window_statistics_are_the_plain_expressions_bit_for_bit(lags):
    rng = np.random.default_rng(lags)
    X = rng.normal(size=(400, 2)) @ rng.normal(size=(2, 4)) * 3 + 0.4 * rng.normal(size=(400, 4)) + 20
    record = morvain.train(X, POINTS, K=2, lags=lags)
    samples = rng.normal(size=(300, 4 * (lags + 1))) * 3 + 20
    got = window_statistics(record, samples)
    mean, std = np.asarray(record["Train_X_mean"]), np.asarray(record["Train_X_std"])
    P, lam, K = np.asarray(record["featVec"]), np.asarray(record["featValue"]), int(record["K"])
    Y = (samples - mean) / std
    scores = Y @ P
    T2 = np.sum(scores[:, :K] ** 2 / lam[:K], axis=1)
    Q = np.sum((Y - scores[:, :K] @ P[:, :K].T) ** 2, axis=1)
    for name, expected in (("T2", T2), ("Q", Q)):
        assert np.array_equal(got[name].view(np.int64), expected.view(np.int64)), name


def scored(n, seed=0):
    rng = np.random.default_rng(seed)
    numbers = {"T2": rng.random(n), "Q": rng.random(n), "phi": rng.random(n) * 4, "limit": np.full(n, 3.5),
               "alarm": rng.random(n) > 0.8, "status": rng.choice(["ok", "missing", "overflow"], size=n)}
    numbers["phi"][::7] = np.nan
    frame = result_frame(pd.date_range("2026-05-01", periods=n, freq="s", name="time"), numbers,
                         (rng.random((n, 4)) > 0.7).astype(np.int64), rng.normal(size=(n, 4)), POINTS)
    # a partial sample's estimate becomes a column of the file
    frame.attrs["estimates"] = pd.DataFrame({"b": [1.5]}, index=frame.index[[5]])
    frame.iloc[5, frame.columns.get_loc("status")] = "partial"
    return frame


def plain_parquet(frame, path):
    table = with_estimate_columns(frame).reset_index()
    table.attrs = {}
    table.to_parquet(path, index=False)


@pytest.mark.parametrize("rows, groups", [(900, 1), (5000, 3)])
def test_parquet_is_written_a_row_group_at_a_time_with_the_same_schema_and_values(tmp_path, monkeypatch, rows, groups):
    monkeypatch.setattr(common, "_PARQUET_GROUP_VALUES", 2048 * 16)  # 2048 rows a group of 16 columns
    frame = scored(rows)
    got, expected = tmp_path / "got.parquet", tmp_path / "expected.parquet"
    common.write_frame(frame, str(got))
    plain_parquet(frame, expected)
    assert pq.ParquetFile(got).metadata.num_row_groups == groups
    assert pq.read_schema(got).equals(pq.read_schema(expected), check_metadata=True)
    back, plain = pd.read_parquet(got), pd.read_parquet(expected)
    pd.testing.assert_frame_equal(back, plain, check_exact=True)
    for column in back.columns[back.dtypes == float]:
        assert np.array_equal(back[column].to_numpy().view(np.int64), plain[column].to_numpy().view(np.int64))
    if groups == 1:  # up to one row group, the very file pandas writes
        assert got.read_bytes() == expected.read_bytes()


def test_freed_memory_goes_back_through_glibc_and_is_skipped_where_the_c_library_has_no_trim(monkeypatch):
    import ctypes

    from quorvel_services import memory

    memory._malloc_trim.cache_clear()
    assert memory._malloc_trim() is not None  # glibc on Linux
    memory.release_freed_memory()

    class NoTrim:
        def __init__(self, name):
            pass

    monkeypatch.setattr(ctypes, "CDLL", NoTrim)
    memory._malloc_trim.cache_clear()
    try:
        assert memory._malloc_trim() is None
        memory.release_freed_memory()  # Arrow's pool alone, no error
    finally:
        memory._malloc_trim.cache_clear()
