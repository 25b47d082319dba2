"""The estimates of partial samples beyond the scored frame: kept by the
results store (and a layout 6 file upgraded to keep them), written by run's
and results' output files as columns, and left out of the backfill's files'
metadata."""

import json
import shutil
import sqlite3
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow.parquet as pq
import pytest

import morvain
from quorvel_services.backfill.dataset import write_window
from quorvel_services import plant_time
from quorvel_services.cli import main
from quorvel_services.cli.common import write_frame
from quorvel_services.monitoring import result_frame, score_window
from quorvel_services.monitoring.partial import with_estimate_columns
from quorvel_services.stores.results_store import ResultsStore

POINTS = ["FI101", "TI102", "PI103", "LI104"]
ESTIMATE_COLUMNS = [f"estimate:{p}" for p in POINTS]
FIXTURES = Path(__file__).parent / "fixtures"


def plant(n, seed):
    rng = np.random.default_rng(seed)
    hidden = rng.normal(size=(n, 1))
    return hidden @ [[1.0, 0.7, -0.5, 0.3]] + 0.2 * rng.normal(size=(n, len(POINTS)))


@pytest.fixture(scope="module")
def record():
    return morvain.train(plant(300, seed=1), POINTS)


def scored(record, data):
    window = pd.DataFrame(data, index=pd.date_range("2024-05-01", periods=len(data), freq="min"), columns=POINTS)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return score_window(record, window)


@pytest.fixture(scope="module")
def partial(record):
    data = plant(12, seed=2)
    data[3, 1] = np.nan
    data[7, [0, 3]] = np.nan
    data[9, :] = np.nan  # past the share: missing, no estimate
    frame = scored(record, data)
    assert list(frame["status"].iloc[[3, 7, 9]]) == ["partial", "partial", "missing"]
    return frame


@pytest.fixture(scope="module")
def complete(record):
    frame = scored(record, plant(12, seed=3))
    assert "estimates" not in frame.attrs
    return frame


def stored_estimates(path):
    with sqlite3.connect(path) as conn:
        rows = conn.execute("SELECT time, estimates FROM result ORDER BY time").fetchall()
    conn.close()
    # keyed by microseconds since 1970, named here by their plant texts
    return {plant_time.format(pd.Timestamp(t, unit="us")): cell for t, cell in rows}


def test_the_store_keeps_the_estimates_of_partial_samples_and_null_for_the_others(tmp_path, partial):
    path = tmp_path / "results.sqlite"
    store = ResultsStore(path)
    store.upsert(4, "v1", partial)
    back = store.read(4, "v1")
    pd.testing.assert_frame_equal(back, partial)
    pd.testing.assert_frame_equal(back.attrs["estimates"], partial.attrs["estimates"])
    cells = stored_estimates(path)
    assert [t for t, cell in cells.items() if cell is not None] == ["2024-05-01 00:03:00", "2024-05-01 00:07:00"]
    # a span read back carries the estimates of its own samples only
    part = store.read(4, "v1", start="2024-05-01 00:05:00", end="2024-05-01 00:08:00")
    assert list(part.attrs["estimates"].index) == [pd.Timestamp("2024-05-01 00:07:00")]
    # written again complete, the row keeps no estimate
    fixed = partial.copy()
    fixed.attrs = {}
    store.upsert(4, "v1", fixed)
    assert set(stored_estimates(path).values()) == {None} and "estimates" not in store.read(4, "v1").attrs


def test_the_estimates_of_a_lead_that_was_cut_off_are_not_stored(tmp_path, partial):
    # a span drops the lead rows a lagged model or the filter fetched; their
    # estimates stay in the attrs, for samples the frame no longer has
    later = partial.iloc[8:]
    assert len(later.attrs["estimates"]) == 2
    store = ResultsStore(tmp_path / "results.sqlite")
    store.upsert(4, "v1", later)
    assert set(stored_estimates(store.path).values()) == {None}
    assert with_estimate_columns(later) is later


@pytest.mark.parametrize("change, message", [
    (lambda f: f.attrs.update(estimates=[1.0]), "estimates are a list, not score_window's DataFrame"),
    (lambda f: f.attrs.update(estimates=f.attrs["estimates"].rename(columns={"TI102": "XX"})),
     "estimates name 'XX', which is not a point of the frame"),
    (lambda f: f.__setitem__("status", "ok"),
     "estimates at 2024-05-01 00:03:00, a sample of status 'ok'; only a 'partial' sample"),
    (lambda f: f.attrs.update(estimates=pd.concat([f.attrs["estimates"]] * 2)), "not numbers by sample time"),
])
def test_estimates_that_do_not_fit_the_frame_are_refused(tmp_path, partial, change, message):
    bad = partial.copy()
    bad.attrs = {"estimates": partial.attrs["estimates"].copy()}
    change(bad)
    store = ResultsStore(tmp_path / "results.sqlite")
    with pytest.raises(ValueError, match=message):
        store.upsert(4, "v1", bad)
    assert not store.path.exists() or store.versions(4) == []


# Written by the store at layout 6 (before estimates were kept): model 4356
# version v1, these rows, then switched to a rollback journal and vacuumed
# with 512-byte pages to keep it small.
def layout_6_frame():
    index = pd.DatetimeIndex(pd.to_datetime(["2024-05-01 00:00:00", "2024-05-01 00:01:00", "2024-05-01 00:02:00"]),
                             name="time")
    numbers = {"T2": [1.5, 2.25, np.nan], "Q": [0.5, 0.75, np.nan], "phi": [2.0, 3.0, np.nan],
               "limit": [9.0, 11.5, 9.0], "alarm": [False, False, False], "status": ["ok", "partial", "missing"]}
    contributions = np.array([[0.25, 1.75], [np.nan, 3.0], [np.nan, np.nan]])
    return result_frame(index, numbers, np.zeros((3, 2), dtype=np.int64), contributions, ["FI101", "TI102"])


def user_version(path):
    with sqlite3.connect(path) as conn:
        (version,) = conn.execute("PRAGMA user_version").fetchone()
        columns = {row[1] for row in conn.execute("PRAGMA table_info(result)")}
    conn.close()
    return version, "estimates" in columns


def test_a_layout_6_file_reads_as_it_is_and_its_first_write_adds_the_estimates(tmp_path, record):
    path = tmp_path / "results.sqlite"
    shutil.copy(FIXTURES / "results_layout6.sqlite", path)
    store = ResultsStore(path)
    old = store.read(4356, "v1")
    pd.testing.assert_frame_equal(old, layout_6_frame())
    assert "estimates" not in old.attrs
    assert user_version(path) == (6, False)  # reading changed nothing

    # the first write upgrades the file in place; the old rows have no estimates
    frame = scored(record, np.where([[False, True, False, False]] * 3, np.nan, plant(3, seed=4)))
    assert (frame["status"] == "partial").all()
    store.upsert(4356, "v2", frame)
    assert user_version(path) == (8, True)
    pd.testing.assert_frame_equal(store.read(4356, "v1"), old)
    assert "estimates" not in store.read(4356, "v1").attrs
    pd.testing.assert_frame_equal(store.read(4356, "v2").attrs["estimates"], frame.attrs["estimates"])
    # and an old row written anew keeps what it is given
    store.upsert(4356, "v1", old)
    pd.testing.assert_frame_equal(store.read(4356, "v1"), old)


def csv_text(frame, path):
    write_frame(frame, str(path))
    return path.read_text()


def test_run_s_files_of_a_window_without_partial_samples_keep_their_columns(tmp_path, complete):
    # the columns and bytes of a frame with estimates only where none falls
    # among its rows are those of the frame without any
    bare = complete.copy()
    bare.attrs = {}
    empty = complete.copy()
    empty.attrs = {"estimates": pd.DataFrame(columns=POINTS, index=pd.DatetimeIndex([], name="time"), dtype=float)}
    for suffix in (".csv", ".json", ".parquet"):
        write_frame(bare, str(tmp_path / f"bare{suffix}"))
        write_frame(empty, str(tmp_path / f"empty{suffix}"))
        assert (tmp_path / f"bare{suffix}").read_bytes() == (tmp_path / f"empty{suffix}").read_bytes(), suffix
    header = (tmp_path / "bare.csv").read_text().splitlines()[0]
    assert "estimate" not in header


@pytest.mark.parametrize("suffix", [".csv", ".json", ".parquet"])
def test_run_s_files_carry_the_estimates_as_columns_empty_where_measured(tmp_path, partial, suffix):
    path = tmp_path / f"scores{suffix}"
    write_frame(partial, str(path))
    estimates = partial.attrs["estimates"].reindex(partial.index)
    if suffix == ".csv":
        back = pd.read_csv(path)
    elif suffix == ".json":
        back = pd.DataFrame(json.loads(path.read_text())).astype({c: float for c in ESTIMATE_COLUMNS})
    else:
        back = pd.read_parquet(path)
        assert b"estimates" not in (pq.read_schema(path).metadata or {}).get(b"pandas", b"")
    # after every column of the frame, one a point, in the model's order
    assert list(back.columns)[-len(POINTS):] == ESTIMATE_COLUMNS
    assert len(back.columns) == len(partial.columns) + 1 + len(POINTS) - (suffix == ".csv")
    np.testing.assert_array_equal(back[ESTIMATE_COLUMNS].to_numpy(dtype=float), estimates.to_numpy())
    assert back["estimate:TI102"].notna().tolist() == [i == 3 for i in range(len(partial))]


def test_results_exports_the_stored_estimates_as_run_writes_them(tmp_path, partial, capsys):
    results = tmp_path / "results.sqlite"
    ResultsStore(results).upsert(4, "v1", partial)
    assert main(["results", "--model-id", "4", "--results", str(results), "--out", str(tmp_path / "back.csv")]) == 0
    capsys.readouterr()
    assert (tmp_path / "back.csv").read_text() == csv_text(partial, tmp_path / "run.csv")


def test_the_backfill_writes_a_window_with_partial_samples_without_a_warning(tmp_path, partial):
    # the estimates in the attrs are no JSON; pyarrow warned that it could not keep them
    path = tmp_path / "part.parquet"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        write_window(partial, path)
    back = pd.read_parquet(path).set_index("time")
    assert list(back.columns) == list(partial.columns)


def test_a_replay_s_versions_keep_the_estimates_of_their_partial_samples_in_run_s_files(tmp_path, partial):
    # run --adapt joins the frames of the versions it replays; each brings its own estimates
    from quorvel_services.monitoring.partial import joined_frames

    estimates = partial.attrs["estimates"]
    parts = []
    for rows in (slice(0, 6), slice(6, None)):
        part = partial.iloc[rows].copy()
        part.attrs = {"estimates": estimates[estimates.index.isin(part.index)]}
        parts.append(part)
    assert all(len(p.attrs["estimates"]) for p in parts)
    assert csv_text(joined_frames(parts), tmp_path / "joined.csv") == csv_text(partial, tmp_path / "whole.csv")
