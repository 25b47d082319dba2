"""`quorvel-monitor` end to end: a model trained from a CSV with morvain's
command line, history loaded into the project's historian and served on
loopback (port 9000 of an address of its own), the run to CSV, JSON, Parquet and the
results store, reading back, and the one-line failures. `--help` and
`--version` of both programs run as the installed console scripts."""

import csv
import json
import os
import shutil
import subprocess
import sys
import sysconfig

import numpy as np
import pandas as pd
import pytest

import morvain
import quorvel
from morvain import cli as morvain_cli
from quorvel_standins.historian import running_historian
from helpers import free_host
from quorvel_standins.historian_store import load_csv
from quorvel_services.cli import main
from quorvel_services.stores.results_store import ResultsStore

HOST = free_host()  # quorvel always asks port 9000: an address of its own
SILENT_HOST = free_host()  # nothing listens here
POINTS = ["FI101", "FI102", "TI103", "PI104", "LI105"]
MIXING = np.array([[1.0, 0.8, 0.0, 0.5, -0.4], [0.0, 0.6, 1.0, -0.5, 0.7]])
SCALE = np.array([10.0, 5.0, 80.0, 2.0, 50.0])
OFFSET = np.array([100.0, 40.0, 350.0, 12.0, 60.0])
START, END = "2024-02-01 00:00:00", "2024-02-01 23:50:00"
INTERVAL = 600


def plant(n, seed):
    rng = np.random.default_rng(seed)
    return OFFSET + SCALE * (rng.normal(size=(n, 2)) @ MIXING + 0.15 * rng.normal(size=(n, len(POINTS))))


def write_csv(path, start, data):
    frame = pd.DataFrame(data, columns=POINTS, index=pd.date_range(start, periods=len(data), freq=f"{INTERVAL}s"))
    frame.index.name = "time"
    frame.to_csv(path, date_format="%Y-%m-%d %H:%M:%S", float_format="%.6f")


@pytest.fixture(scope="module")
def plant_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("plant")
    write_csv(folder / "normal.csv", "2024-01-20 00:00:00", plant(700, seed=1))
    history = plant(144, seed=2)
    history[72:, 2] += 2.0 * SCALE[2]  # a bias on TI103 from noon
    write_csv(folder / "history.csv", START, history)
    load_csv(folder / "plant.sqlite", folder / "history.csv")
    return folder


@pytest.fixture
def site(plant_files, tmp_path, monkeypatch, capsys):
    """Settings for a model store, a results store and the historian; model 7 trained."""
    for name in ("QUORVEL_CONFIG", "QUORVEL_HISTORIAN_TIMEOUT"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("MORVAIN_STORE", str(tmp_path / "models.sqlite"))
    monkeypatch.setenv("QUORVEL_RESULTS", str(tmp_path / "results.sqlite"))
    monkeypatch.setenv("QUORVEL_HISTORIAN_HOST", HOST)
    assert morvain_cli.main(["train", str(plant_files / "normal.csv"), "--model-id", "7", "--version", "v1"]) == 0
    capsys.readouterr()
    with running_historian(plant_files / "plant.sqlite", host=HOST):
        yield tmp_path


def run(capsys, *argv):
    status = main(list(argv))
    out, err = capsys.readouterr()
    return status, out, err


def run_args(*extra):
    return ("run", "--model-id", "7", "--start", START, "--end", END, "--interval", str(INTERVAL), *extra)


def test_a_run_from_the_trained_model_to_the_csv_and_the_store(site, capsys):
    out_file = site / "scores.csv"
    status, out, err = run(capsys, *run_args("--out", str(out_file), "--store"))
    assert status == 0 and err == ""
    with open(out_file, newline="") as file:
        rows = list(csv.reader(file))
    header = ["time", "T2", "Q", "phi", "limit", "alarm"]
    for name in POINTS:
        header += [f"flag:{name}", f"contrib:{name}"]
    assert rows[0] == header
    assert len(rows) == 1 + 144 and rows[1][0] == START and rows[-1][0] == END

    # phi is quorvel.pca's combined index on the same window from the historian
    data = quorvel.get_history_value(",".join(POINTS), f"{START},{END}", INTERVAL * 1000)
    record = morvain.get_model_by_id_and_version(7, "v1")["para"]["Model_info"]
    expected = np.array(quorvel.pca(record, [], data)["SPE"])
    np.testing.assert_allclose([float(r[3]) for r in rows[1:]], expected, rtol=1e-12)

    # the bias is found: alarms after noon, TI103 most flagged, shown in the summary
    assert out.splitlines()[0] == f"model 7 version 'v1' over {START} .. {END}, every 600 s:"
    assert "  samples          144" in out
    flagged = [line.split()[0] for line in out.splitlines() if line.startswith("    ") and "  " in line.strip()]
    assert flagged[:2] == ["point", "TI103"]
    assert f"  results store    144 rows written to {site / 'results.sqlite'}" in out

    stored = ResultsStore(site / "results.sqlite").read(7, "v1")
    assert len(stored) == 144
    np.testing.assert_allclose(stored["phi"], expected, rtol=1e-12)


def test_a_rerun_adds_no_rows_and_results_reads_them_back(site, capsys):
    assert run(capsys, *run_args("--store"))[0] == 0
    assert run(capsys, *run_args("--store"))[0] == 0
    assert len(ResultsStore(site / "results.sqlite").read(7)) == 144
    json_file = site / "back.json"
    status, out, err = run(capsys, "results", "--model-id", "7", "--start", "2024-02-01 12:00:00",
                           "--out", str(json_file))
    assert status == 0 and err == ""
    records = json.loads(json_file.read_text())
    assert len(records) == 72 and records[0]["time"] == "2024-02-01 12:00:00"
    assert list(records[0])[:7] == ["time", "T2", "Q", "phi", "limit", "alarm", "status"]
    assert out.splitlines()[0].startswith("model 7 version 'v1' in ")


def test_parquet_holds_the_frame(site, capsys):
    out_file = site / "scores.parquet"
    assert run(capsys, *run_args("--out", str(out_file), "--store"))[0] == 0
    back = pd.read_parquet(out_file).set_index("time")
    stored = ResultsStore(site / "results.sqlite").read(7)
    pd.testing.assert_frame_equal(back, stored, check_index_type=False, check_dtype=False)


def test_a_lagged_model_scores_every_sample_of_the_range(site, plant_files, capsys):
    assert morvain_cli.main(["train", str(plant_files / "normal.csv"), "--model-id", "8", "--version", "lag",
                             "--lags", "2"]) == 0
    capsys.readouterr()
    out_file = site / "lagged.csv"
    start = "2024-02-01 01:00:00"
    status, _, err = run(capsys, "run", "--model-id", "8", "--start", start, "--end", END,
                         "--interval", str(INTERVAL), "--out", str(out_file))
    assert status == 0 and err == ""
    frame = pd.read_csv(out_file)
    assert frame["time"].iloc[0] == start and len(frame) == 144 - 6


def test_ticks_past_the_stored_history_are_reported(site, capsys):
    status, _, err = run(capsys, "run", "--model-id", "7", "--start", "2024-02-01 20:00:00",
                         "--end", "2024-02-02 02:00:00", "--interval", str(INTERVAL))
    assert status == 0
    assert err.startswith("quorvel-monitor: warning: FI101, FI102, TI103, PI104, LI105: one value held over 14 "
                          "samples at the end of the window, 2024-02-01 23:50:00 .. 2024-02-02 02:00:00")


FAILURES = [
    (("--model-id", "9"), "model 9 is not in the model store"),
    (("--version", "v9"), "model id 7, version 'v9': not in the store"),
    (("--start", "2024-02-01"), "--start '2024-02-01' is not a time of the form \"YYYY-MM-DD HH:MM:SS\""),
    (("--end", "2024-01-01 00:00:00"), "--end '2024-01-01 00:00:00' is before --start '2024-02-01 00:00:00'"),
    (("--interval", "-5"), "--interval must be a positive number of seconds, got -5"),
    (("--out", "scores.xlsx"), "--out 'scores.xlsx': the file name must end in .csv, .json, .parquet"),
]


@pytest.mark.parametrize("change, message", FAILURES)
def test_expected_failures_are_one_line_without_traceback(site, capsys, change, message):
    args = dict(zip(run_args()[1::2], run_args()[2::2]))
    args.update(zip(change[::2], change[1::2]))
    status, out, err = run(capsys, "run", *[item for pair in args.items() for item in pair])
    assert status == 1 and out == ""
    assert err.startswith(f"quorvel-monitor: error: {message}") and err.count("\n") == 1


def test_an_unknown_point_and_an_unreachable_historian_are_one_line(site, capsys, monkeypatch):
    record = morvain.train(plant(300, seed=4)[:, :3], ["FI101", "FI102", "XX999"])
    morvain.save(5, "v1", record)
    status, _, err = run(capsys, "run", "--model-id", "5", "--start", START, "--end", END, "--interval", "600")
    assert (status, err) == (1, "quorvel-monitor: error: the historian refused point 'XX999': "
                                "unknown point 'XX999' (HTTP 404)\n")
    monkeypatch.setenv("QUORVEL_HISTORIAN_HOST", SILENT_HOST)
    status, _, err = run(capsys, *run_args())
    assert (status, err) == (1, f"quorvel-monitor: error: the historian at {SILENT_HOST}:9000 cannot be reached: "
                                "Connection refused\n")
    status, _, err = run(capsys, *run_args("--debug"))
    assert status == 1 and err.startswith("Traceback (most recent call last):") and "cannot be reached" in err


def test_results_of_an_unknown_model_is_one_line(site, capsys):
    status, _, err = run(capsys, "results", "--model-id", "3")
    assert status == 1 and err.startswith("quorvel-monitor: error: the results store ") and err.count("\n") == 1


# -- the installed programs, without any store or historian --------------------------


def script(name):
    found = shutil.which(name, path=sysconfig.get_path("scripts")) or shutil.which(name)
    assert found, f"{name} is not installed beside this Python"
    return found


@pytest.mark.parametrize("program, argv, first", [
    ("quorvel-monitor", ["--help"], "usage: quorvel-monitor"),
    ("quorvel-monitor", ["run", "--help"], "usage: quorvel-monitor run"),
    ("quorvel-monitor", ["--version"], "quorvel-monitor "),
    ("quorvel-main", ["--help"], "usage: quorvel-main"),
    ("quorvel-main", ["--version"], "quorvel-main "),
    ("morvain", ["--version"], "morvain "),
    ("quorvel-demo", ["--version"], "quorvel-demo "),
    ("quorvel-historian", ["--version"], "quorvel-historian "),
])
def test_help_and_version_need_no_store_and_no_historian(tmp_path, program, argv, first):
    env = {key: value for key, value in os.environ.items() if not key.startswith(("QUORVEL_", "MORVAIN_"))}
    env.update(QUORVEL_HISTORIAN_HOST=SILENT_HOST, MORVAIN_STORE=str(tmp_path / "none.sqlite"),
               QUORVEL_RESULTS=str(tmp_path / "none-results.sqlite"))
    done = subprocess.run([script(program), *argv], env=env, cwd=tmp_path, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0 and done.stderr == ""
    assert done.stdout.startswith(first)
    assert sorted(p.name for p in tmp_path.iterdir()) == []


def test_a_closed_pipe_ends_the_output_quietly(site, capsys):
    assert run(capsys, *run_args("--store"))[0] == 0
    for argv in (["quorvel-monitor", "results", "--model-id", "7", "--out", "-"], ["morvain", "list"]):
        read_end, write_end = os.pipe()
        os.close(read_end)  # the reader has gone before the first line: `... | head -0`
        try:
            done = subprocess.run([script(argv[0]), *argv[1:]], stdout=write_end, stderr=subprocess.PIPE, text=True,
                                  timeout=120)
        finally:
            os.close(write_end)
        assert (done.returncode, done.stderr) == (1, ""), argv


def write_config(path, text):
    path.write_text(text, encoding="utf-8")
    return str(path)


def test_the_model_store_comes_from_the_settings_file(site, capsys, monkeypatch):
    config = write_config(site / "quorvel.toml", f'MORVAIN_STORE = "{site / "models.sqlite"}"\n')
    monkeypatch.delenv("MORVAIN_STORE")
    monkeypatch.setenv("QUORVEL_CONFIG", config)
    assert morvain.default_store_path() == site / "models.sqlite"
    status, out, err = run(capsys, *run_args())
    assert (status, err) == (0, "") and out.startswith("model 7 version 'v1'")


@pytest.mark.parametrize("content, reason", [
    (None, "No such file or directory"),
    ("MORVAIN_STORE = \n", "is not valid TOML"),
    ("MORVAIN_STORE = [1, 2]\n", "setting MORVAIN_STORE in the settings file"),
])
def test_an_unusable_settings_file_is_one_line_naming_it(site, capsys, monkeypatch, content, reason):
    path = site / "quorvel.toml"
    if content is not None:
        write_config(path, content)
    monkeypatch.delenv("MORVAIN_STORE")
    monkeypatch.setenv("QUORVEL_CONFIG", str(path))
    for program, argv in ((main, list(run_args())), (morvain_cli.main, ["list"])):
        status = program(argv)
        out, err = capsys.readouterr()
        assert status == 1 and out == "", argv
        assert len(err.splitlines()) == 1 and str(path) in err and reason in err, err


@pytest.mark.parametrize("source", ["file", "directory"])
def test_history_files_score_as_the_historian_does(site, plant_files, capsys, source):
    from_historian, from_files = site / "historian.csv", site / "files.csv"
    assert run(capsys, *run_args("--out", str(from_historian)))[0] == 0
    path = plant_files / "history.csv" if source == "file" else plant_files
    if source == "directory":  # the directory's only history file is the one loaded into the historian
        assert sorted(p.name for p in plant_files.glob("*.csv")) == ["history.csv", "normal.csv"]
        path = site / "history"
        path.mkdir()
        shutil.copy(plant_files / "history.csv", path)
    status, out, err = run(capsys, *run_args("--source", str(path), "--out", str(from_files)))
    assert (status, err) == (0, "") and "  samples          144" in out
    assert from_files.read_text() == from_historian.read_text()


def test_old_option_spellings_still_work_with_a_warning(site, capsys):
    status, _, err = run(capsys, *run_args("--models", str(site / "models.sqlite")))
    assert status == 0 and err == "quorvel-monitor: warning: --models is deprecated; use --model-store\n"


def damage(path):
    """Garbage over pages in the middle of an SQLite file, where a write of
    new rows does not look."""
    conn = __import__("sqlite3").connect(path)
    conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    conn.close()
    data = bytearray(path.read_bytes())
    middle = len(data) // 2 // 4096 * 4096
    data[middle:middle + 8192] = b"\xff" * 8192
    path.write_bytes(bytes(data))


def test_a_damaged_results_store_is_never_written_into(site, capsys):
    store = site / "results.sqlite"
    assert run(capsys, *run_args("--store"))[0] == 0
    rows = ResultsStore(store).read(7, "v1")
    for model_id in range(100, 160):  # pages before model 7's, which a write of its rows does not touch
        ResultsStore(store).upsert(model_id, "v1", rows)
    damage(store)
    before = store.read_bytes()
    status, out, err = run(capsys, *run_args("--store"))
    assert status == 1 and out == ""
    assert err.startswith(f"quorvel-monitor: error: the results store {store} is damaged (") and err.count("\n") == 1
    assert store.read_bytes() == before


@pytest.mark.parametrize("huge, statuses, summary", [
    ("all", {"overflow"}, "  samples          144 (144 not scored: 144 with values too large to score)"),
    ("one", {"ok", "overflow"}, "  samples          144 (1 not scored: 1 with values too large to score)"),
])
def test_values_too_large_to_score_are_marked_and_the_scores_still_written(site, plant_files, capsys, huge,
                                                                             statuses, summary):
    history = pd.read_csv(plant_files / "history.csv")
    if huge == "all":
        history[POINTS] = 1e308
    else:
        history.loc[30, "TI103"] = 1e300
    source, out_file = site / "huge.csv", site / "scores.json"
    history.to_csv(source, index=False)
    status, out, err = run(capsys, *run_args("--source", str(source), "--out", str(out_file), "--store"))
    assert status == 0, err
    assert summary in out.splitlines()
    records = json.loads(out_file.read_text())
    assert len(records) == 144 and {r["status"] for r in records} == statuses
    for record in records:
        if record["status"] == "overflow":  # no number, no alarm, no flag
            assert (record["phi"], record["alarm"], record["flag:TI103"]) == (None, False, 0)
    stored = ResultsStore(site / "results.sqlite").read(7, "v1")
    assert set(stored["status"]) == statuses and not stored["alarm"][stored["status"] == "overflow"].any()
