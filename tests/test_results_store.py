"""The results store on real SQLite files: round trip, idempotent writes,
spans, versions and the file the settings name."""

import shutil
import signal
import sqlite3
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import morvain
from helpers import kill_writer_inside_transaction
from quorvel_services.monitoring import MissingSamplesWarning, score_window
from quorvel_services.stores.results_store import ResultsStore, ResultsStoreError, default_results_path
from quorvel_services.stores import results_store

POINTS = ["FI101", "TI102", "PI103", "LI104"]


def plant(n, seed):
    rng = np.random.default_rng(seed)
    hidden = rng.normal(size=(n, 1))
    return hidden @ [[1.0, 0.7, -0.5, 0.3]] + 0.2 * rng.normal(size=(n, len(POINTS)))


@pytest.fixture(scope="module")
def record():
    return morvain.train(plant(300, seed=1), POINTS)


@pytest.fixture(scope="module")
def scored(record):
    data = plant(48, seed=2)
    data[5, 1] = np.nan
    window = pd.DataFrame(data, index=pd.date_range("2024-05-01 00:00:00", periods=48, freq="30min"),
                          columns=POINTS)
    with pytest.warns(MissingSamplesWarning):
        return score_window(record, window, max_missing=0.0)  # a sample left unscored


def row_count(path):
    with sqlite3.connect(path) as conn:
        return conn.execute("SELECT COUNT(*) FROM result").fetchone()[0]


def test_a_written_frame_reads_back_unchanged(tmp_path, scored):
    store = ResultsStore(tmp_path / "results.sqlite")
    assert store.upsert(4356, "v1", scored) == len(scored)
    back = store.read("4356", "v1")
    pd.testing.assert_frame_equal(back, scored)
    assert back.loc[scored.index[5], "status"] == "missing"


def test_a_rerun_and_an_overlap_add_no_rows_and_lose_none(tmp_path, scored):
    path = tmp_path / "results.sqlite"
    store = ResultsStore(path)
    store.upsert(7, "v1", scored.iloc[:30])
    store.upsert(7, "v1", scored.iloc[:30])
    assert row_count(path) == 30
    store.upsert(7, "v1", scored.iloc[20:])
    assert row_count(path) == len(scored)
    pd.testing.assert_frame_equal(store.read(7, "v1"), scored)


def test_read_limits_the_span_both_ends_included(tmp_path, scored):
    store = ResultsStore(tmp_path / "results.sqlite")
    store.upsert(7, "v1", scored)
    part = store.read(7, "v1", start="2024-05-01 03:00:00", end=pd.Timestamp("2024-05-01 05:00:00"))
    pd.testing.assert_frame_equal(part, scored.loc["2024-05-01 03:00:00":"2024-05-01 05:00:00"])
    assert len(part) == 5


def test_versions_are_kept_apart_and_none_reads_the_latest_written(tmp_path, scored):
    store = ResultsStore(tmp_path / "results.sqlite")
    store.upsert(7, "v1", scored.iloc[:10])
    store.upsert(7, "v2", scored.iloc[10:20])
    store.upsert(8, "v1", scored.iloc[20:])
    assert store.versions(7) == ["v1", "v2"]
    pd.testing.assert_frame_equal(store.read(7), scored.iloc[10:20])
    pd.testing.assert_frame_equal(store.read(7, "v1"), scored.iloc[:10])
    store.upsert(7, "v1", scored.iloc[:1])
    pd.testing.assert_frame_equal(store.read(7), scored.iloc[:10])


@pytest.mark.parametrize("model_id, version, message", [
    (9, None, "holds no results of model 9, no version"),
    (7, "v9", "holds no results of model 7, version 'v9'"),
])
def test_unknown_models_and_versions_are_lookup_errors(tmp_path, scored, model_id, version, message):
    store = ResultsStore(tmp_path / "results.sqlite")
    store.upsert(7, "v1", scored)
    with pytest.raises(LookupError, match=message):
        store.read(model_id, version)


def test_reading_a_missing_file_creates_nothing(tmp_path):
    path = tmp_path / "none.sqlite"
    with pytest.raises(LookupError):
        ResultsStore(path).read(1)
    assert not path.exists()


def test_a_frame_of_other_columns_or_points_is_refused(tmp_path, scored):
    store = ResultsStore(tmp_path / "results.sqlite")
    with pytest.raises(ValueError, match="columns are not those of score_window"):
        store.upsert(7, "v1", scored.drop(columns=["Q"]))
    store.upsert(7, "v1", scored)
    other = scored.rename(columns={"flag:LI104": "flag:LI999", "contrib:LI104": "contrib:LI999"})
    with pytest.raises(ValueError, match="is stored with the points"):
        store.upsert(7, "v1", other)
    assert row_count(tmp_path / "results.sqlite") == len(scored)


def test_a_foreign_database_is_refused(tmp_path):
    path = tmp_path / "other.sqlite"
    with sqlite3.connect(path) as conn:
        conn.execute("CREATE TABLE t (x)")
    with pytest.raises(ResultsStoreError, match="not a results store"):
        ResultsStore(path).read(1)


def test_the_file_comes_from_the_setting_or_sits_beside_the_model_store(tmp_path, monkeypatch):
    monkeypatch.delenv("QUORVEL_RESULTS", raising=False)
    monkeypatch.delenv("QUORVEL_CONFIG", raising=False)
    monkeypatch.setenv("MORVAIN_STORE", str(tmp_path / "models" / "store.sqlite"))
    assert default_results_path() == tmp_path / "models" / "results.sqlite"
    config = tmp_path / "quorvel.toml"
    config.write_text(f'QUORVEL_RESULTS = "{tmp_path / "from-file.sqlite"}"\n')
    monkeypatch.setenv("QUORVEL_CONFIG", str(config))
    assert ResultsStore().path == tmp_path / "from-file.sqlite"
    monkeypatch.setenv("QUORVEL_RESULTS", str(tmp_path / "from-env.sqlite"))
    assert ResultsStore().path == tmp_path / "from-env.sqlite"


def test_a_layout_1_file_reads_as_it_is_and_is_upgraded_by_the_first_write(tmp_path):
    # Layout 1 held the results only; the service added its tables itself.
    # Its rows are those of a file written before the rows had integer keys.
    path = tmp_path / "results.sqlite"
    shutil.copy(FIXTURES / "results_layout6.sqlite", path)
    with sqlite3.connect(path) as conn:
        for table in ("service_progress", "service_gaps", "service_alarms", "service_quality", "service_stale"):
            conn.execute(f"DROP TABLE {table}")
        conn.execute("PRAGMA user_version = 1")
    conn.close()
    before = ResultsStore(path).read(4356, "v1")
    assert len(before) == 3
    from quorvel_services.service.service_store import ServiceStore

    ServiceStore(path)  # the service's first write
    with sqlite3.connect(path) as conn:
        assert conn.execute("PRAGMA user_version").fetchone() == (8,)
        assert conn.execute("PRAGMA journal_mode").fetchone() == ("wal",)
        tables = {name for (name,) in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        # the acknowledgement's comment (layout 4) on the alarms table the upgrade of layout 1 made
        assert "acknowledged_comment" in {row[1] for row in conn.execute("PRAGMA table_info(service_alarms)")}
    conn.close()
    assert {"result", "model_points", "service_progress", "service_gaps", "service_alarms", "service_quality",
            "service_stale"} <= tables
    pd.testing.assert_frame_equal(ResultsStore(path).read(4356, "v1"), before)


FIXTURES = Path(__file__).parent / "fixtures"
# Written by the store as it was when flags and contributions were JSON
# arrays (layout 2), with the frames it read back then beside it.
LAYOUT_2_KEYS = [("4356", "v1"), ("4356", "v2"), ("A-7", "v1")]


def layout_2_expected(model_id, version):
    return pd.read_parquet(FIXTURES / f"results_layout2_{model_id}_{version}.parquet")


def assert_bit_equal(got, expected):
    pd.testing.assert_frame_equal(got, expected)
    for column in expected.columns:
        values = expected[column].to_numpy()
        if values.dtype.kind == "f":  # NaN payloads and the sign of zero too
            assert (got[column].to_numpy().view(np.int64) == values.view(np.int64)).all(), column


def test_a_layout_2_file_reads_bit_equal_and_its_first_write_converts_it(tmp_path, scored):
    path = tmp_path / "results.sqlite"
    shutil.copy(FIXTURES / "results_layout2.sqlite", path)
    store = ResultsStore(path)
    for key in LAYOUT_2_KEYS:
        assert_bit_equal(store.read(*key), layout_2_expected(*key))
    with sqlite3.connect(path) as conn:
        assert conn.execute("PRAGMA user_version").fetchone() == (2,)  # reading changed nothing
    conn.close()
    store.upsert(99, "v1", scored)  # the first write upgrades the whole file
    with sqlite3.connect(path) as conn:
        assert conn.execute("PRAGMA user_version").fetchone() == (8,)
        assert conn.execute("SELECT DISTINCT typeof(body) FROM result").fetchall() == [("blob",)]
    conn.close()
    for key in LAYOUT_2_KEYS:
        expected = layout_2_expected(*key)
        assert_bit_equal(store.read(*key), expected)
        # and what was read, written again in the new encoding, reads the same
        store.upsert(*key, expected)
        assert_bit_equal(store.read(*key), expected)
    pd.testing.assert_frame_equal(store.read(99, "v1"), scored)


def test_new_rows_read_as_the_json_rows_did(tmp_path):
    # the frames of the layout 2 file went in with infinities, -0.0 and
    # fractions of seconds; stored anew they read as they did then
    store = ResultsStore(tmp_path / "results.sqlite")
    for key in LAYOUT_2_KEYS:
        expected = layout_2_expected(*key)
        odd = expected.copy()
        odd.iloc[0, odd.columns.get_loc("T2")] = np.inf
        odd.iloc[0, odd.columns.get_loc(f"contrib:{POINTS[0]}")] = -np.inf
        store.upsert(*key, odd)
        back = store.read(*key)
        assert np.isnan(back["T2"].iloc[0]) and np.isnan(back[f"contrib:{POINTS[0]}"].iloc[0])
        store.upsert(*key, expected)
        assert_bit_equal(store.read(*key), expected)


@pytest.mark.parametrize("block_rows", [None, 2], ids=["one block", "blocks of 2 rows"])
def test_flags_other_than_0_and_1_and_damaged_rows_are_refused(tmp_path, scored, block_rows, monkeypatch):
    if block_rows:  # the bad flag in a later block of the checks
        monkeypatch.setattr(results_store, "_UPSERT_BLOCK_ROWS", block_rows)
    path = tmp_path / "results.sqlite"
    store = ResultsStore(path)
    bad = scored.copy()
    bad.iloc[3, bad.columns.get_loc("flag:PI103")] = 2
    with pytest.raises(ValueError, match=r"^the flags at 2024-05-01 01:30:00 are not 0 or 1: \[0, 0, 2, 0\]$"):
        store.upsert(1, "v1", bad)
    store.upsert(1, "v1", scored)
    with sqlite3.connect(path) as conn:
        # the rows are keyed by microseconds since 1970
        at = int(pd.Timestamp("2024-05-01 02:00:00").value // 1000)
        conn.execute("UPDATE result SET body = x'00' WHERE time = ?", (at,))
    conn.close()
    with pytest.raises(ResultsStoreError, match="the results store is damaged"):
        store.read(1, "v1")


@pytest.mark.skipif(not hasattr(signal, "SIGKILL"), reason="needs kill -9")
def test_a_hot_journal_left_by_a_killed_writer_is_rolled_back_for_readers(tmp_path, scored):
    path = tmp_path / "results.sqlite"
    ResultsStore(path).upsert(1, "v1", scored)
    with sqlite3.connect(path) as conn:
        conn.execute("PRAGMA journal_mode = DELETE")  # as a file written before the write-ahead log
    conn.close()
    kill_writer_inside_transaction(path, "UPDATE result SET body = ?", 200_000)
    assert (tmp_path / "results.sqlite-journal").exists()
    read = ResultsStore(path).read(1, "v1")
    assert len(read) == len(scored) and set(read["status"]) <= {"ok", "missing"}
