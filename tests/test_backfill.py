"""quorvel-monitor backfill on real Dask, against the project's historian on loopback.

The plant is the demo's, twelve hours at one sample a minute with a bias
fault halfway; three models are trained on the day before: two plain ones
(the second with a version that looks like a path) and one with two lags.
The historian serves the store on port 9000 of a loopback address of its
own (from helpers.free_host) through a wrapper that can answer slowly (so a
run can be interrupted while it works) or break the answers of chosen
windows.

Every result is compared with one score of the whole span, in this
process, through the same monitoring API: a backfill must give exactly
those rows, once each, whatever was killed on the way.
"""

from __future__ import annotations

import csv
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
import warnings
from pathlib import Path

import pandas as pd
import pytest
from werkzeug.serving import make_server
from werkzeug.wrappers import Request, Response

import morvain
from quorvel_standins import demo_plant
from quorvel_services.backfill.run import local_cluster
from quorvel_services.backfill import (
    JobFileError,
    ManifestError,
    PlanError,
    PlanWarning,
    read_jobs,
    read_results,
    run_backfill,
)
from helpers import free_host
from quorvel_standins.historian import HistorianApp
from quorvel_standins.historian_store import load_columns
from quorvel_services.monitoring import DataQualityWarning, fetch_window, monitored_model, score_window

START, END = "2020-01-02 00:00:00", "2020-01-02 11:59:00"
INTERVAL = 60
HOUR = 3600
PLAIN, ODD, LAGGED = ("41", "v1"), ("42", "v/../2 2020-01-01 00:00:00"), ("43", "v1")
MODELS = (PLAIN, ODD, LAGGED)


class WrappedHistorian:
    """The project's historian app, slowed down or broken on demand.

    `delay` seconds are slept before every answer; a request whose
    StartingTime is in `broken` is answered with a body that is not JSON.
    """

    def __init__(self, store: Path):
        self.app = HistorianApp(store)
        self.delay = 0.0
        self.broken: set[str] = set()

    def __call__(self, environ, start_response):
        request = Request(environ)
        if self.delay:
            time.sleep(self.delay)
        if request.args.get("StartingTime") in self.broken:
            return Response("<html>proxy error</html>", status=502)(environ, start_response)
        return self.app(environ, start_response)


@pytest.fixture(scope="module")
def plant(tmp_path_factory):
    """Paths of the model store and the history store, with the three models."""
    folder = tmp_path_factory.mktemp("plant")
    store = folder / "models.sqlite"
    normal = demo_plant.simulate("2020-01-01 00:00:00", "2020-01-01 23:59:00")
    plain = morvain.train(normal.values, demo_plant.POINTS)
    morvain.save(PLAIN[0], PLAIN[1], plain, path=store)
    morvain.save(ODD[0], ODD[1], plain, locked=[demo_plant.POINTS[0]], path=store)
    morvain.save(LAGGED[0], LAGGED[1], morvain.train(normal.values, demo_plant.POINTS, lags=2), path=store)
    fault = demo_plant.Bias(demo_plant.POINTS[3], "2020-01-02 06:00:00", 3.0)
    day = demo_plant.simulate(START, END, faults=[fault])
    history = folder / "history.sqlite"
    load_columns(history, day.times, day.columns())
    return {"store": store, "history": history, "day": day, "folder": folder}


@pytest.fixture(scope="module")
def historian_app(plant):
    app = WrappedHistorian(plant["history"])
    # the client always asks port 9000: an address of its own
    host = free_host()
    # bound here: Werkzeug's own bind failure exits instead of raising
    with socket.create_server((host, 9000)) as listener:
        # Werkzeug duplicates the descriptor, so this copy can close
        server = make_server(host, 9000, app, threaded=True, fd=listener.fileno())
    app.host = host
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    with pytest.MonkeyPatch.context() as patch:
        # set before any worker process starts, which inherits it
        patch.setenv("QUORVEL_HISTORIAN_HOST", host)
        yield app
    server.shutdown()
    thread.join()
    server.server_close()


@pytest.fixture
def historian(historian_app):
    historian_app.delay = 0.0
    historian_app.broken = set()
    yield historian_app
    historian_app.delay = 0.0
    historian_app.broken = set()


@pytest.fixture(scope="module")
def cluster(historian_app):
    # without TLS, so that a command in another process can reach it by address
    with local_cluster(2, secure=False) as local:
        yield local


@pytest.fixture(scope="module")
def reference(plant, historian_app):
    """The scored frame of each model, by (id, version), as one `run` over the span gives it.

    A lagged model's history starts its L lags early, so that its first row
    is the span's first sample.
    """
    frames = {}
    for model_id, version in MODELS:
        description = morvain.show(model_id, version, path=plant["store"]).description
        lead = pd.Timedelta(seconds=monitored_model(description).lags * INTERVAL)
        history = fetch_window(demo_plant.POINTS, pd.Timestamp(START) - lead, END, INTERVAL)
        with warnings.catch_warnings():
            # held values at the lead of the lagged model: the stand-in
            # historian answers for ticks before its data
            warnings.simplefilter("ignore", DataQualityWarning)
            scored = score_window(description, history)
        frames[(model_id, version)] = scored[scored.index >= START]
    return frames


def write_jobs(path: Path, models=MODELS) -> Path:
    with open(path, "w", newline="") as stream:
        writer = csv.writer(stream)
        writer.writerow(["model_id", "version"])
        writer.writerows(models)
    return path


def jobs_of(tmp_path, models=MODELS, end=END):
    return read_jobs(write_jobs(tmp_path / "jobs.csv", models), start=START, end=end, interval=INTERVAL)


def assert_complete(out: Path, reference, models=MODELS) -> None:
    """The dataset under `out` holds exactly the reference rows of `models`."""
    for key in models:
        rows = read_results(out, *key)
        assert set(rows["model_id"]) == {key[0]} and set(rows["version"]) == {key[1]}
        got = rows.drop(columns=["model_id", "version"]).set_index("time")
        assert not got.index.duplicated().any()
        pd.testing.assert_frame_equal(got, reference[key], check_freq=False)
    assert not list(out.rglob(".*.tmp")), "a temporary file was left behind"


def manifest_rows(out: Path) -> list[tuple]:
    with sqlite3.connect(out / "_manifest.sqlite") as conn:
        return conn.execute("SELECT model_id, version, start, status, rows, error FROM windows ORDER BY 1, 2, 3").fetchall()


def monitor_command(*args: str) -> list[str]:
    return [sys.executable, "-m", "quorvel_services.cli", *args]


def backfill_command(*args: str) -> list[str]:
    return monitor_command("backfill", *args)


# --------------------------------------------------------------------------
# The result


def test_dataset_equals_one_run_over_the_span(tmp_path, plant, historian, reference):
    out = tmp_path / "out"
    jobs = write_jobs(tmp_path / "jobs.csv")
    done = subprocess.run(
        backfill_command(
            "--jobs", str(jobs), "--start", START, "--end", END, "--interval", str(INTERVAL),
            "--window", str(2 * HOUR), "--workers", "2", "--out", str(out), "--model-store", str(plant["store"]),
        ),
        capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert_complete(out, reference)
    # one file per window, inside the output directory whatever the version's text
    files = sorted(path.relative_to(out).as_posix() for path in out.rglob("*.parquet"))
    alarms = [name for name in files if name.startswith("_alarms/")]  # a table of alarm episodes per job
    files = [name for name in files if name not in alarms]
    assert len(files) == 3 * 6 and len(alarms) == 3
    assert all(not part.startswith("..") for path in files for part in path.split("/"))
    assert "model_id=42/version=v%2F..%2F2%202020-01-01%2000%3A00%3A00/part-20200102T100000.parquet" in files
    assert {row[3] for row in manifest_rows(out)} == {"done"}
    assert "  this run         18 done, 0 failed, 2,160 samples in" in done.stdout
    assert "windows," in done.stderr  # the progress line

    # and the lagged model's rows are those `run --out .parquet` writes
    ran = subprocess.run(
        monitor_command(
            "run", "--model-id", LAGGED[0], "--version", LAGGED[1], "--start", START, "--end", END,
            "--interval", str(INTERVAL), "--out", str(tmp_path / "run.parquet"), "--model-store", str(plant["store"]),
        ),
        capture_output=True, text=True, timeout=120,
    )
    assert ran.returncode == 0, ran.stderr
    backfilled = read_results(out, *LAGGED).drop(columns=["model_id", "version"])
    pd.testing.assert_frame_equal(backfilled, pd.read_parquet(tmp_path / "run.parquet"))


# Windows of one sample, shorter than the two lags, so that a window's lead
# reaches back over the two windows before it; of seven samples, the last
# window of the span a short one; and of two hours over the whole span. A
# sample lost, doubled or scored without its own lags at a seam shows in
# the first windows already, so the short windows cover a quarter of an
# hour: 15 windows and 3.
@pytest.mark.parametrize("window, samples, windows", [(INTERVAL, 15, 15), (7 * INTERVAL, 15, 3), (2 * HOUR, 720, 6)])
def test_lagged_model_loses_no_sample_at_the_seams(tmp_path, plant, historian, cluster, reference, window, samples,
                                                   windows):
    out = tmp_path / "out"
    end = pd.Timestamp(START) + (samples - 1) * pd.Timedelta(seconds=INTERVAL)
    result = run_backfill(
        jobs_of(tmp_path, [LAGGED], end=str(end)), out, window_seconds=window, scheduler=cluster,
        store=plant["store"],
    )
    assert result.complete and result.tally.done == windows
    # the rows of the span as one score of the whole day gives them
    whole = reference[LAGGED]
    assert_complete(out, {LAGGED: whole[whole.index <= end]}, [LAGGED])
    assert len(read_results(out)) == samples


def test_history_directory_gives_the_historian_s_result(tmp_path, plant, historian, cluster, reference):
    # the samples the historian holds, the points split over a Parquet file
    # and a CSV file
    day = plant["day"]
    frame = pd.DataFrame(day.values, columns=demo_plant.POINTS)
    frame.insert(0, "time", [when.strftime("%Y-%m-%d %H:%M:%S") for when in day.times])
    directory = tmp_path / "history"
    directory.mkdir()
    frame[["time", *demo_plant.POINTS[:4]]].to_parquet(directory / "flows.parquet", row_group_size=100)
    frame[["time", *demo_plant.POINTS[4:]]].to_csv(directory / "rest.csv", index=False, float_format="%.17g")
    out = tmp_path / "out"
    # the lagged model's lead reaches before the files' first row
    with pytest.warns(PlanWarning, match=r"line 4: model 43 version 'v1': the history files hold 2020-01-02 00:00:00"
                      r" to 2020-01-02 11:59:00, not the whole span .* \(fetched from 2020-01-01 23:58:00"):
        result = run_backfill(
            jobs_of(tmp_path), out, window_seconds=HOUR, source=str(directory), scheduler=cluster,
            store=plant["store"],
        )
    assert result.complete
    assert_complete(out, reference, [PLAIN, ODD])
    # The files have no rows before the span, where the historian holds its
    # first values backwards: the lagged model's first two samples miss
    # their lags (the first both, past half its columns; the second one,
    # estimated), and the rest is the historian's result.
    lagged = read_results(out, *LAGGED).drop(columns=["model_id", "version"]).set_index("time")
    assert list(lagged["status"][:3]) == ["missing", "partial", "ok"]
    assert lagged["T2"].iloc[:2].isna().tolist() == [True, False]
    pd.testing.assert_frame_equal(lagged[2:], reference[LAGGED][2:], check_freq=False)
    assert result.tally.warned == 1  # the first window's missing samples


def test_each_job_scores_a_sample_with_a_gap_by_its_own_share(tmp_path, plant, cluster):
    day = plant["day"]
    frame = pd.DataFrame(day.values, columns=demo_plant.POINTS)
    frame.insert(0, "time", [when.strftime("%Y-%m-%d %H:%M:%S") for when in day.times])
    gap = "2020-01-02 00:30:00"
    frame.loc[frame["time"] == gap, demo_plant.POINTS[2]] = float("nan")  # one point of the sample
    directory = tmp_path / "history"
    directory.mkdir()
    frame.to_csv(directory / "day.csv", index=False, float_format="%.17g")
    jobs = tmp_path / "jobs.csv"
    # the first job lets no point be missing; the second takes the default of the command line
    jobs.write_text(f"model_id,version,max_missing\n{PLAIN[0]},{PLAIN[1]},0\n{ODD[0]},{ODD[1]},\n")
    end = "2020-01-02 00:59:00"
    result = run_backfill(read_jobs(jobs, start=START, end=end, interval=INTERVAL, max_missing=0.25), tmp_path / "out",
                          window_seconds=HOUR, source=str(directory), scheduler=cluster, store=plant["store"])
    assert result.complete
    for key, status in ((PLAIN, "missing"), (ODD, "partial")):
        rows = read_results(tmp_path / "out", *key).set_index("time")
        assert rows["status"][pd.Timestamp(gap)] == status and (rows["status"] == "ok").sum() == 59


# --------------------------------------------------------------------------
# Failures and resumption


def test_failing_window_is_recorded_and_retried_by_a_rerun(tmp_path, plant, historian, cluster, reference):
    out = tmp_path / "out"
    jobs = jobs_of(tmp_path)
    historian.broken = {"2020-01-02 04:00:00"}
    first = run_backfill(jobs, out, window_seconds=2 * HOUR, scheduler=cluster, store=plant["store"])
    # the plain models' window from 04:00 fails; the lagged model's starts two
    # samples early, so its own broken request is the one of the window before
    failed = sorted(row for row in manifest_rows(out) if row[3] == "failed")
    assert [(row[0], row[2]) for row in failed] == [("41", "2020-01-02 04:00:00"), ("42", "2020-01-02 04:00:00")]
    for row in failed:
        assert row[5] == "fetching: HistorianError: the historian refused point 'DCS1:FI1001.PV': HTTP 502 BAD GATEWAY"
    assert (first.tally.done, first.tally.failed) == (16, 2) and not first.complete
    assert [window.describe() for window, _ in first.failures] == [
        "model 41 version 'v1' 2020-01-02 04:00:00 .. 2020-01-02 05:59:00",
        "model 42 version 'v/../2 2020-01-01 00:00:00' 2020-01-02 04:00:00 .. 2020-01-02 05:59:00",
    ]

    historian.broken = set()
    again = run_backfill(jobs, out, window_seconds=2 * HOUR, scheduler=cluster, store=plant["store"])
    assert (again.skipped, again.tally.done, again.tally.failed) == (16, 2, 0) and again.complete
    assert_complete(out, reference)


def test_worker_killed_mid_run_leaves_a_complete_result(tmp_path, plant, historian, reference):
    from distributed import Client

    historian.delay = 0.01
    out = tmp_path / "out"
    killed = []
    with local_cluster(2) as local, Client(local, set_as_default=False) as client:
        pids = client.run(os.getpid)

        def kill_one(window, outcome):
            if len(killed) == 0 and outcome.status == "done":
                victim = sorted(pids.values())[0]
                os.kill(victim, signal.SIGKILL)
                killed.append(victim)

        result = run_backfill(
            jobs_of(tmp_path), out, window_seconds=HOUR, scheduler=local, store=plant["store"],
            on_outcome=kill_one,
        )
    assert killed
    assert result.complete and result.tally.failed == 0
    assert_complete(out, reference)


def _done_count(out: Path) -> int:
    try:
        with sqlite3.connect(f"file:{out / '_manifest.sqlite'}?mode=ro", uri=True) as conn:
            return conn.execute("SELECT count(*) FROM windows WHERE status = 'done'").fetchone()[0]
    except sqlite3.Error:
        return 0


def test_rerun_completes_a_backfill_killed_with_its_workers(tmp_path, plant, historian, cluster, reference):
    out = tmp_path / "out"
    jobs = write_jobs(tmp_path / "jobs.csv")
    args = [
        "--jobs", str(jobs), "--start", START, "--end", END, "--interval", str(INTERVAL),
        "--window", str(HOUR), "--out", str(out), "--model-store", str(plant["store"]),
    ]
    historian.delay = 0.02
    # its own session, so the client, the scheduler and every worker go down
    # together, as on a machine that loses power
    run = subprocess.Popen(
        backfill_command(*args, "--workers", "2"), start_new_session=True,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    try:
        deadline = time.monotonic() + 60
        while _done_count(out) < 4 and run.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        assert run.poll() is None, "the backfill ended before it could be interrupted"
        os.killpg(run.pid, signal.SIGKILL)
    finally:
        run.wait(timeout=30)
    interrupted = _done_count(out)
    assert 4 <= interrupted < 36

    historian.delay = 0.0
    rerun = subprocess.run(
        backfill_command(*args, "--scheduler", cluster.scheduler_address), capture_output=True, text=True, timeout=120
    )
    assert rerun.returncode == 0, rerun.stderr
    assert f"({interrupted} done by an earlier run)" in rerun.stdout
    assert_complete(out, reference)


def test_external_cluster_with_a_killed_worker(tmp_path, plant, historian, reference, monkeypatch):
    """A `dask scheduler` and two `dask worker` processes, one killed mid-run;
    the workers run in a folder of their own, and --out is relative."""
    scheduler_file = tmp_path / "scheduler.json"
    env = dict(os.environ, QUORVEL_HISTORIAN_HOST=historian.host)
    dask = str(Path(sys.executable).with_name("dask"))
    processes = []
    elsewhere = tmp_path / "workers"
    elsewhere.mkdir()

    def start(*command):
        process = subprocess.Popen(command, env=env, cwd=elsewhere, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        processes.append(process)
        return process

    try:
        start(dask, "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
              "--dashboard-address", "127.0.0.1:0",
              "--scheduler-file", str(scheduler_file))
        workers = [
            start(dask, "worker", "--scheduler-file", str(scheduler_file), "--host", "127.0.0.1",
                  "--nthreads", "1", "--no-nanny", "--no-dashboard", "--dashboard-address", "127.0.0.1:0")
            for _ in range(2)
        ]
        from distributed import Client

        deadline = time.monotonic() + 60
        while not scheduler_file.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        with Client(scheduler_file=str(scheduler_file), timeout="30s", set_as_default=False) as client:
            client.wait_for_workers(2, timeout=60)
            address = client.scheduler.address
        historian.delay = 0.01
        killed = []

        def kill_one(window, outcome):
            if not killed:
                workers[0].kill()
                killed.append(workers[0].pid)

        jobs = jobs_of(tmp_path)
        monkeypatch.chdir(tmp_path)
        result = run_backfill(
            jobs, "out", window_seconds=HOUR, scheduler=address, store=plant["store"], on_outcome=kill_one
        )
        assert killed and workers[0].wait(timeout=10) is not None and workers[1].poll() is None
        assert result.complete and result.tally.failed == 0
        assert_complete(tmp_path / "out", reference)
        assert not (elsewhere / "out").exists()
    finally:
        for process in reversed(processes):
            process.kill()
            process.wait(timeout=30)


# --------------------------------------------------------------------------
# Plans that are refused before any work


def test_rerun_with_another_cut_is_refused(tmp_path, plant, historian, cluster):
    out = tmp_path / "out"
    jobs = jobs_of(tmp_path, [PLAIN])
    assert run_backfill(jobs, out, window_seconds=4 * HOUR, scheduler=cluster, store=plant["store"]).complete
    with pytest.raises(ManifestError, match=r"already holds model 41 version 'v1' from 2020-01-02 04:00:00 to 2020-01-02 07:59:00"):
        run_backfill(jobs, out, window_seconds=3 * HOUR, scheduler=cluster, store=plant["store"])


def test_two_backfills_cannot_share_an_output_directory(tmp_path, plant):
    from quorvel_services.backfill.manifest import Manifest

    out = tmp_path / "out"
    with Manifest(out):
        with pytest.raises(ManifestError, match=r"another backfill \(pid \d+\) is writing to .*out; wait for it or choose another --out"):
            run_backfill(jobs_of(tmp_path, [PLAIN]), out, window_seconds=HOUR, store=plant["store"])


def test_a_manifest_of_the_layout_before_numbering_keeps_its_windows(tmp_path):
    import sqlite3

    from quorvel_services.backfill.manifest import MANIFEST_NAME, Manifest, _SCHEMA

    out = tmp_path / "out"
    out.mkdir()
    old = sqlite3.connect(out / MANIFEST_NAME)
    old.execute(_SCHEMA)
    old.execute("INSERT INTO windows VALUES ('41','v1','2020-01-02 00:00:00','2020-01-02 00:59:00',60,0,'done',"
                "60,0,NULL,NULL,0,0,0,'2026-01-01 00:00:00')")
    old.commit()
    old.close()
    with Manifest(out):
        pass
    conn = sqlite3.connect(out / MANIFEST_NAME)
    assert conn.execute("PRAGMA user_version").fetchone() == (1,)
    assert conn.execute("PRAGMA journal_mode").fetchone() == ("wal",)
    assert conn.execute("SELECT model_id, status FROM windows").fetchall() == [("41", "done")]


@pytest.mark.parametrize(
    "text, message",
    [
        ("model_id,version\n41,\n", r"jobs\.csv, line 2: version is missing"),
        ("model_id,version,colour\n41,v1,red\n", r"line 1: unknown column 'colour'"),
        ("model_id,version,start\n41,v1,2020-01-02\n", r"line 2, start: '2020-01-02' is not a time of the form"),
        ("model_id,version,end\n41,v1,2020-01-01 00:00:00\n", r"line 2: end 2020-01-01 00:00:00 is before start"),
        ("model_id,version,interval\n41,v1,1.5\n", r"line 2: interval '1.5' is not a positive whole number"),
        ("model_id,version\n41,v1\n41,v1\n", r"line 3: model 41 version 'v1' is already listed at .*line 2"),
        ("model_id,version\n", r"no jobs"),
    ],
)
def test_bad_csv_job_files(tmp_path, text, message):
    path = tmp_path / "jobs.csv"
    path.write_text(text)
    with pytest.raises(JobFileError, match=message):
        read_jobs(path, start=START, end=END, interval=INTERVAL)


def test_toml_job_file_with_its_own_spans(tmp_path):
    path = tmp_path / "jobs.toml"
    path.write_text(
        '[[job]]\nmodel_id = 41\nversion = "v1"\n'
        '[[job]]\nmodel_id = "43"\nversion = "v1"\nstart = 2020-01-02 06:00:00\ninterval = 300\n'
        '[[job]]\nmodel_id = "44"\nversion = "v1"\nvolume = 11\n'
    )
    with pytest.raises(JobFileError, match=r"jobs\.toml, job 3: unknown key 'volume'"):
        read_jobs(path, start=START, end=END, interval=INTERVAL)
    path.write_text(path.read_text().rsplit("[[job]]", 1)[0])
    first, second = read_jobs(path, start=START, end=END, interval=INTERVAL)
    assert (first.model_id, first.samples, second.model_id, second.interval, second.samples) == ("41", 720, "43", 300, 72)
    with pytest.raises(JobFileError, match=r"job 1: no end: give it in the job or as --end"):
        read_jobs(path, start=START, interval=INTERVAL)
    path.write_text("job = " + "[" * 5000 + "]" * 5000 + "\n")
    with pytest.raises(JobFileError, match=r"jobs\.toml: nested deeper than a job file can be"):
        read_jobs(path, start=START, end=END, interval=INTERVAL)


@pytest.mark.parametrize(
    "models, window, message",
    [
        ([("41", "v9")], HOUR, r"line 2: model id 41, version 'v9': not in the store"),
        ([LAGGED], INTERVAL // 2, r"line 2: a window of 30 s is shorter than the interval of 60 s"),
        ([PLAIN, ("41", "v-test")], HOUR, r"line 3: model 41 version 'v1' is already listed at .*line 2"),
    ],
)
def test_plans_refused(tmp_path, plant, models, window, message):
    with pytest.raises(PlanError, match=message):
        run_backfill(jobs_of(tmp_path, models), tmp_path / "out", window_seconds=window, store=plant["store"])
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "args, message",
    [
        (["--jobs", "{jobs}", "--start", START, "--end", END], "{jobs}, line 2: no interval: give it in the job or as --interval"),
        (["--jobs", "{jobs}", "--start", START, "--end", END, "--interval", "60", "--source", "{missing}"],
         "history directory {missing} does not exist or is not a directory"),
    ],
)
def test_command_line_failures_are_one_line(tmp_path, plant, args, message):
    jobs = write_jobs(tmp_path / "jobs.csv")
    names = {"jobs": jobs, "missing": tmp_path / "nowhere"}
    args = [arg.format(**names) for arg in args]
    done = subprocess.run(
        backfill_command(*args, "--out", str(tmp_path / "out"), "--model-store", str(plant["store"])),
        capture_output=True, text=True, timeout=60,
    )
    assert done.returncode == 1
    assert done.stderr.splitlines() == [f"quorvel-monitor: error: {message.format(**names)}"]
