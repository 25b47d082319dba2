"""quorvel-monitor backfill: plans of a bounded size, made lazily; spans without
history refused; a cluster that fails (its scheduler killed mid-run, a
worker that dies while the local cluster starts) reported in one line, and
the rerun completing with nothing lost or doubled.

The history is in files (a Parquet file with timestamp times and a CSV
file), six hours of the demo plant at one sample a minute; one plain
model is trained on the day before.
"""

from __future__ import annotations

import itertools
import json
import logging
import os
import subprocess
import sys
import time
import tracemalloc
from pathlib import Path

import pandas as pd
import pytest

import morvain
from quorvel_standins import demo_plant
from quorvel_services.backfill import (
    ClusterError,
    NoHistoryError,
    PlanTooLargeError,
    read_jobs,
    read_results,
    run_backfill,
)
from quorvel_services.backfill.manifest import Manifest
from quorvel_services.backfill.run import local_cluster, plan
from quorvel_services.errors import InputError
from quorvel_services.monitoring import score_span

START, END = "2020-01-02 00:00:00", "2020-01-02 05:59:00"
INTERVAL = 60
HOUR = 3600
PLAIN = ("41", "v1")


@pytest.fixture(scope="module")
def plant(tmp_path_factory):
    folder = tmp_path_factory.mktemp("plant")
    store = folder / "models.sqlite"
    normal = demo_plant.simulate("2020-01-01 00:00:00", "2020-01-01 23:59:00")
    morvain.save(*PLAIN, morvain.train(normal.values, demo_plant.POINTS), path=store)
    day = demo_plant.simulate(START, END)
    frame = pd.DataFrame(day.values, columns=list(demo_plant.POINTS))
    history = folder / "history"
    history.mkdir()
    timed = frame[list(demo_plant.POINTS[:4])].copy()
    timed.insert(0, "time", pd.DatetimeIndex(day.times))
    timed.to_parquet(history / "flows.parquet", row_group_size=100)
    rest = frame[list(demo_plant.POINTS[4:])].copy()
    rest.insert(0, "time", [when.strftime("%Y-%m-%d %H:%M:%S") for when in day.times])
    rest.to_csv(history / "rest.csv", index=False, float_format="%.17g")
    return {"store": store, "history": history, "folder": folder}


@pytest.fixture(scope="module")
def reference(plant):
    description = morvain.show(*PLAIN, path=plant["store"]).description
    return score_span(description, pd.Timestamp(START), pd.Timestamp(END), INTERVAL, plant["history"]).frame


def jobs_of(tmp_path, start=START, end=END, models=(PLAIN,)):
    path = tmp_path / "jobs.csv"
    path.write_text("model_id,version\n" + "".join(f"{model_id},{version}\n" for model_id, version in models))
    return read_jobs(path, start=start, end=end, interval=INTERVAL)


def assert_complete(out: Path, reference) -> None:
    rows = read_results(out, *PLAIN).drop(columns=["model_id", "version"]).set_index("time")
    assert not rows.index.duplicated().any()
    pd.testing.assert_frame_equal(rows, reference, check_freq=False)
    assert not list(out.rglob(".*.tmp")), "a temporary file was left behind"


def backfill_command(*args: str) -> list[str]:
    return [sys.executable, "-m", "quorvel_services.cli", "backfill", *args]


# --------------------------------------------------------------------------
# The size of a plan


@pytest.mark.parametrize(
    "settings, start, end, message",
    [
        ({"QUORVEL_BACKFILL_MAX_WINDOWS": "5"}, START, END,
         "the backfill plan is 6 windows, above the bound of 5 (QUORVEL_BACKFILL_MAX_WINDOWS); check --start,"
         " --end, --interval and --window, or give --yes to run it"),
        ({"QUORVEL_BACKFILL_MAX_SAMPLES": "359"}, START, END,
         "the backfill plan is 360 samples, above the bound of 359 (QUORVEL_BACKFILL_MAX_SAMPLES); check"),
        ({"QUORVEL_BACKFILL_MAX_WINDOWS": "5", "QUORVEL_BACKFILL_MAX_SAMPLES": "359"}, START, END,
         "the backfill plan is 6 windows, above the bound of 5 (QUORVEL_BACKFILL_MAX_WINDOWS) and 360 samples,"
         " above the bound of 359 (QUORVEL_BACKFILL_MAX_SAMPLES); check"),
        # the attack's plan: a century at one sample a minute, windows of a
        # minute, against the default bounds
        ({}, "1950-01-01 00:00:00", "2049-12-31 23:59:00",
         "the backfill plan is 52,596,000 windows, above the bound of 1,000,000 (QUORVEL_BACKFILL_MAX_WINDOWS);"),
    ],
)
def test_plan_above_a_bound_is_refused(tmp_path, plant, monkeypatch, settings, start, end, message):
    for name, value in settings.items():
        monkeypatch.setenv(name, value)
    jobs = jobs_of(tmp_path, start, end)
    window = INTERVAL if start.startswith("1950") else HOUR
    with pytest.raises(PlanTooLargeError) as refused:
        run_backfill(jobs, tmp_path / "out", window_seconds=window, source=str(plant["history"]),
                     store=plant["store"])
    assert str(refused.value).startswith(message)
    assert "\n" not in str(refused.value)
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("value", ["0", "-3", "many", "1e6"])
def test_a_bad_bound_setting_is_named(tmp_path, plant, monkeypatch, value):
    monkeypatch.setenv("QUORVEL_BACKFILL_MAX_WINDOWS", value)
    message = r"^setting QUORVEL_BACKFILL_MAX_WINDOWS must be a whole number of at least 1$"
    with pytest.raises(InputError, match=message):
        run_backfill(jobs_of(tmp_path), tmp_path / "out", source=str(plant["history"]), store=plant["store"])


def test_command_refuses_a_plan_above_the_bound_in_one_line_and_runs_it_with_yes(tmp_path, plant, reference):
    out = tmp_path / "out"
    jobs = tmp_path / "jobs.csv"
    jobs.write_text("model_id,version\n41,v1\n")
    args = [
        "--jobs", str(jobs), "--start", START, "--end", END, "--interval", str(INTERVAL), "--window", str(HOUR),
        "--workers", "1", "--out", str(out), "--source", str(plant["history"]), "--model-store", str(plant["store"]),
    ]
    env = dict(os.environ, QUORVEL_BACKFILL_MAX_WINDOWS="2")
    refused = subprocess.run(backfill_command(*args), capture_output=True, text=True, timeout=60, env=env)
    assert refused.returncode == 1
    assert refused.stderr.splitlines() == [
        "quorvel-monitor: error: the backfill plan is 6 windows, above the bound of 2 (QUORVEL_BACKFILL_MAX_WINDOWS);"
        " check --start, --end, --interval and --window, or give --yes to run it"
    ]
    assert not out.exists()
    ran = subprocess.run(backfill_command(*args, "--yes"), capture_output=True, text=True, timeout=120, env=env)
    assert ran.returncode == 0, ran.stderr
    assert "  this run         6 done, 0 failed, 360 samples in" in ran.stdout and "  complete" in ran.stdout
    assert_complete(out, reference)


def test_a_huge_plan_is_made_lazily_in_bounded_memory(tmp_path, plant):
    # ten years at one sample a minute in windows of a minute: 5,258,880
    # windows, which as a list would take more than a gigabyte
    jobs = jobs_of(tmp_path, "2010-01-01 00:00:00", "2019-12-31 23:59:00")
    tracemalloc.start()
    try:
        planned = plan(jobs, INTERVAL, plant["store"])
        (cut,) = planned.cuts
        assert (planned.windows, planned.samples) == (5_258_880, 5_258_880)
        with Manifest(tmp_path / "out") as manifest:
            assert manifest.survey(planned.cuts) == (0, 0)
            first = list(itertools.islice(manifest.pending(planned.cuts), 3))
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert [window.describe() for window in first] == [
        f"model 41 version 'v1' 2010-01-01 00:0{k}:00 .. 2010-01-01 00:0{k}:00" for k in range(3)
    ]
    assert cut[-1].describe() == "model 41 version 'v1' 2019-12-31 23:59:00 .. 2019-12-31 23:59:00"
    assert peak < 8 << 20, f"planning took {peak:,} bytes"


# --------------------------------------------------------------------------
# Spans without history


@pytest.mark.parametrize(
    "source, start, end, message",
    [
        ("files", "2019-12-31 00:00:00", "2019-12-31 23:59:00",
         r"jobs\.csv, line 2: model 41 version 'v1': no history for the span 2019-12-31 00:00:00 \.\. "
         r"2019-12-31 23:59:00 in .*history: its files of the model's points hold rows from 2020-01-02 00:00:00 to"
         r" 2020-01-02 05:59:00 only$"),
        ("files", "2020-01-02 06:00:00", "2099-12-31 23:59:00", r"no history for the span 2020-01-02 06:00:00"),
        ("historian", "2090-01-01 00:00:00", "2099-12-31 23:59:00",
         r"line 2: model 41 version 'v1': the span 2090-01-01 00:00:00 \.\. 2099-12-31 23:59:00 is in the future"
         r" by this machine's clock \(\d{4}-.*\): no source has history there yet$"),
    ],
)
def test_a_span_without_history_is_refused(tmp_path, plant, monkeypatch, source, start, end, message):
    # the refusal must come from the plan, not from a bound on its size
    monkeypatch.setenv("QUORVEL_BACKFILL_MAX_SAMPLES", str(10**12))
    monkeypatch.setenv("QUORVEL_BACKFILL_MAX_WINDOWS", str(10**12))
    where = str(plant["history"]) if source == "files" else "historian"
    with pytest.raises(NoHistoryError, match=message):
        run_backfill(jobs_of(tmp_path, start, end), tmp_path / "out", window_seconds=30 * 86_400, source=where,
                     store=plant["store"])
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("kind", ["parquet text", "parquet timestamps without statistics", "csv", "csv empty"])
def test_history_files_know_their_time_range(tmp_path, kind):
    from quorvel_services.sources.files import HistoryDirectory

    times = pd.date_range("2020-01-02 00:00:00", periods=250, freq="60s")[::-1]  # not in order
    frame = pd.DataFrame({"time": times.strftime("%Y-%m-%d %H:%M:%S"), "P1": 1.0})
    if kind == "parquet text":
        frame.to_parquet(tmp_path / "h.parquet", row_group_size=100)
    elif kind.startswith("parquet"):
        frame.assign(time=times).to_parquet(tmp_path / "h.parquet", row_group_size=100, write_statistics=False)
    else:
        (frame[:0] if kind == "csv empty" else frame).to_csv(tmp_path / "h.csv", index=False)
    held = HistoryDirectory(tmp_path).time_range(["P1"])
    if kind == "csv empty":
        assert held is None
    else:
        assert held == (pd.Timestamp("2020-01-02 00:00:00"), pd.Timestamp("2020-01-02 04:09:00"))


# --------------------------------------------------------------------------
# A cluster that fails


def test_scheduler_killed_mid_backfill_is_one_error_and_the_rerun_completes(tmp_path, plant, reference,
                                                                            monkeypatch, caplog):
    """A `dask scheduler` and a `dask worker` in a folder of its own; --out and
    --source are relative, so every path the workers get must be absolute."""
    scheduler_file = tmp_path / "scheduler.json"
    dask = str(Path(sys.executable).with_name("dask"))
    elsewhere = tmp_path / "workers"
    elsewhere.mkdir()
    processes = []

    def start(*command):
        process = subprocess.Popen(command, cwd=elsewhere, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(process)
        return process

    monkeypatch.chdir(plant["folder"])
    jobs = jobs_of(tmp_path)
    try:
        scheduler = start(dask, "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                          "--scheduler-file", str(scheduler_file))
        start(dask, "worker", "--scheduler-file", str(scheduler_file), "--host", "127.0.0.1", "--nthreads", "1",
              "--no-nanny", "--no-dashboard")
        deadline = time.monotonic() + 60
        while not scheduler_file.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        from distributed import Client

        with Client(scheduler_file=str(scheduler_file), timeout="30s", set_as_default=False) as client:
            client.wait_for_workers(1, timeout=60)
        address = json.loads(scheduler_file.read_text())["address"]
        outcomes = []

        def kill_scheduler(window, outcome):
            outcomes.append(outcome)
            if len(outcomes) == 3:
                scheduler.kill()
                scheduler.wait(timeout=30)

        out = Path(os.path.relpath(tmp_path / "out"))
        with caplog.at_level(logging.ERROR, logger="distributed"):
            with pytest.raises(ClusterError) as lost:
                run_backfill(jobs, out, window_seconds=10 * INTERVAL, source="history", scheduler=address,
                             store=plant["store"], on_outcome=kill_scheduler)
        assert str(lost.value).startswith(f"the Dask scheduler at {address} went away during the backfill: ")
        assert str(lost.value).endswith(" windows of this run are recorded, the ones running were not;"
                                        " rerun the same command to finish the rest")
        assert not [record for record in caplog.records if record.exc_info], "Dask logged a traceback"
    finally:
        for process in reversed(processes):
            process.kill()
            process.wait(timeout=30)
    # the external worker wrote its windows into --out, not beside its own folder
    assert not (elsewhere / out).exists()
    assert len(list((tmp_path / "out").rglob("part-*.parquet"))) >= 3

    with local_cluster(1, secure=False) as local:
        again = run_backfill(jobs, out, window_seconds=10 * INTERVAL, source="history", scheduler=local,
                             store=plant["store"])
    assert again.complete and again.skipped >= 3 and again.skipped + again.tally.done == 36
    assert_complete(tmp_path / "out", reference)


def test_worker_dying_while_the_local_cluster_starts_is_one_error(tmp_path, plant, reference):
    # a worker process that ends as it starts, every time: a preload that exits
    preload = tmp_path / "exit_at_start.py"
    preload.write_text("import os\n\n\ndef dask_setup(worker):\n    os._exit(1)\n")
    out = tmp_path / "out"
    jobs = tmp_path / "jobs.csv"
    jobs.write_text("model_id,version\n41,v1\n")
    args = [
        "--jobs", str(jobs), "--start", START, "--end", END, "--interval", str(INTERVAL), "--window", str(HOUR),
        "--workers", "2", "--out", str(out), "--source", str(plant["history"]), "--model-store", str(plant["store"]),
    ]
    env = dict(os.environ, DASK_DISTRIBUTED__WORKER__PRELOAD=json.dumps([str(preload)]))
    failed = subprocess.run(backfill_command(*args), capture_output=True, text=True, timeout=120, env=env)
    assert failed.returncode == 1
    assert failed.stderr.splitlines() == [
        "quorvel-monitor: error: the local Dask cluster did not start: Nanny failed to start: Nanny failed to start"
        " worker process; nothing was scored, rerun the same command"
    ]
    rerun = subprocess.run(backfill_command(*args), capture_output=True, text=True, timeout=120)
    assert rerun.returncode == 0, rerun.stderr
    assert_complete(out, reference)
