"""The historian's answers read in worker processes
(QUORVEL_HISTORIAN_PROCESSES), over real HTTP on loopback: the same frames
and the same errors as in this process; a worker killed while it reads a
window fails that window whole (a one-line error of run, a gap of the
service that the next periods fill) and the next window is read by a new
pool; a bad setting is named.
"""

import os
import signal
import subprocess
import sys
import threading
import time
from datetime import datetime, timedelta

import numpy as np
import pytest

from helpers import free_host
from quorvel_services.cli import main
from quorvel_services.errors import InputError
from quorvel_services.service.config import ConfigError, parse_config
from quorvel_services.sources import historian as historian_source
from quorvel_services.sources.historian import HistorianError, fetch_window
from quorvel_standins import demo
from quorvel_standins.historian import HistorianApp
from service_helpers import (
    MODEL_ID,
    ThreadedServer,
    advance,
    config,
    historian_settings_restored,  # noqa: F401 (autouse)
    service,
    shared_plant,
    stored_times,
)
from test_historian_answers import START, PERIOD, TickHistorian, tick

SETTING = "QUORVEL_HISTORIAN_PROCESSES"


class Holding:
    """Wraps a historian app: while `hold` is set, a request waits until
    `release` is set, after telling `arrived`."""

    def __init__(self, app):
        self.app = app
        self.hold = False
        self.arrived = threading.Event()
        self.release = threading.Event()

    def __call__(self, environ, start_response):
        if self.hold:
            self.arrived.set()
            self.release.wait(30)
        return self.app(environ, start_response)


def kill_workers_when_asked(app: Holding) -> threading.Thread:
    """Once a request waits, kills every worker process of the pool, then lets the requests go on."""

    def kill():
        assert app.arrived.wait(30)
        pool = historian_source._pool
        for pid in list(pool._processes):
            os.kill(pid, signal.SIGKILL)
        app.hold = False
        app.release.set()

    thread = threading.Thread(target=kill, daemon=True)
    thread.start()
    return thread


@pytest.fixture
def ticks(monkeypatch):
    host = free_host()
    app = Holding(TickHistorian())
    monkeypatch.delenv("QUORVEL_CONFIG", raising=False)
    monkeypatch.setenv("QUORVEL_HISTORIAN_HOST", host)
    with ThreadedServer(app, host):
        yield app


def bits(frame):
    return list(frame.columns), frame.index.asi8.tolist(), frame.to_numpy().view(np.uint64).tolist()


def outcome(points, first, last, period):
    try:
        return bits(fetch_window(points, first, last, period))
    except (HistorianError, InputError) as exc:
        return type(exc).__name__, str(exc)


@pytest.mark.parametrize("points, ticks_, rows", [
    (["A", "B", "C"], 13, None),
    (["A"], historian_source.TICKS_PER_REQUEST + 3, None),  # a long window, asked in parts
    (["A", "MISSING1", "B", "MISSING2"], 13, None),  # the first failing point in order
    (["B", "C"], 13, lambda k: tick(7 if k == 8 else k)),  # rows not the ticks asked for
    (["B"], 13, lambda k: f"tick {k}" if k >= 2 else tick(k)),
])
def test_workers_give_the_frames_and_errors_of_this_process(ticks, monkeypatch, points, ticks_, rows):
    if rows is not None:
        ticks.app.rows = rows
    period = PERIOD if ticks_ < 100 else timedelta(seconds=1)
    last = START + (ticks_ - 1) * period
    monkeypatch.setenv(SETTING, "0")
    here = outcome(points, START, last, period)
    monkeypatch.setenv(SETTING, "2")
    assert outcome(points, START, last, period) == here
    assert historian_source._pool is not None  # the workers did read it


def test_a_worker_killed_mid_window_fails_the_window_and_the_next_is_read(ticks, monkeypatch):
    monkeypatch.setenv(SETTING, "2")
    expected = bits(fetch_window(["A", "B"], START, START + 12 * PERIOD, PERIOD))
    ticks.hold = True
    killer = kill_workers_when_asked(ticks)
    with pytest.raises(HistorianError, match=r"^the historian's answers for the window 2024-01-01 00:00:00 .. "
                                             r"2024-01-01 01:00:00 every 300 s were not read: a worker process "
                                             r"reading them ended \(QUORVEL_HISTORIAN_PROCESSES\)"):
        fetch_window(["A", "B"], START, START + 12 * PERIOD, PERIOD)
    killer.join(30)
    assert bits(fetch_window(["A", "B"], START, START + 12 * PERIOD, PERIOD)) == expected


def test_run_fails_in_one_line_when_a_worker_is_killed(tmp_path_factory, tmp_path, monkeypatch, capsys):
    plant = shared_plant(tmp_path_factory)
    host = free_host()
    monkeypatch.delenv("QUORVEL_CONFIG", raising=False)
    monkeypatch.setenv("QUORVEL_HISTORIAN_HOST", host)
    app = Holding(HistorianApp(plant / demo.PLANT_STORE))
    argv = ["run", "--model-id", MODEL_ID, "--start", "2020-06-11 09:00:00", "--end", "2020-06-11 10:00:00",
            "--interval", "60", "--model-store", str(plant / demo.MODEL_STORE), "--historian-processes", "2",
            "--out", str(tmp_path / "scores.parquet")]
    with ThreadedServer(app, host):
        app.hold = True
        killer = kill_workers_when_asked(app)
        assert main(argv) == 1
        killer.join(30)
        out, err = capsys.readouterr()
        assert out == "" and len(err.splitlines()) == 1
        assert err.startswith("quorvel-monitor: error: the historian's answers for the window 2020-06-11 09:00:00 .. "
                              "2020-06-11 10:00:00 every 60 s were not read: a worker process reading them ended"), err
        assert not (tmp_path / "scores.parquet").exists()
        assert main(argv) == 0
    assert (tmp_path / "scores.parquet").is_file()


def test_a_worker_killed_in_the_service_is_a_gap_that_the_next_periods_fill(tmp_path_factory, tmp_path, monkeypatch):
    plant = shared_plant(tmp_path_factory)
    host = free_host()
    monkeypatch.setenv(SETTING, "2")
    app = Holding(HistorianApp(plant / demo.PLANT_STORE))
    at = lambda hour, minute=0: datetime(2020, 6, 11, hour, minute)  # noqa: E731
    svc = service(config(plant, tmp_path / "results.sqlite", host), datetime(2020, 6, 11, 8, 43, 34))
    with ThreadedServer(app, host):
        advance(svc, at(9))
        before = stored_times(svc)
        app.hold = True
        killer = kill_workers_when_asked(app)
        advance(svc, at(9, 5))  # the period's window is read ahead, in the workers
        killer.join(30)
        assert stored_times(svc) == before
        (gap,) = svc.store.gaps(MODEL_ID)
        assert gap["reason"].startswith("historian request failed: the historian's answers for the window "), gap
        assert "were not read: a worker process reading them ended" in gap["reason"]
        advance(svc, at(9, 30))
    assert all(g["resolved"] for g in svc.store.gaps(MODEL_ID))
    assert stored_times(svc)[-1] == at(9, 30)


@pytest.mark.parametrize("value", ["65", "-1", "many", "2.5"])
def test_a_bad_processes_setting_is_named(ticks, monkeypatch, value):
    monkeypatch.setenv(SETTING, value)
    with pytest.raises(InputError, match=f"^setting {SETTING} must be a whole number from 0 to 64, got '{value}'$"):
        fetch_window(["A"], START, START + PERIOD, PERIOD)


@pytest.mark.parametrize("value", [65, -1, "2", True])
def test_a_bad_processes_key_of_the_service_is_named(tmp_path, value):
    raw = {"service": {"host": "127.0.0.1", "port": 0}, "historian": {"host": "127.0.0.1", "processes": value},
           "stores": {"models": str(tmp_path / "models.sqlite")},
           "models": [{"id": demo.MODEL_ID, "period": 300, "interval": 60, "window": 3600}]}
    with pytest.raises(ConfigError, match=r"historian\.processes must be a whole number from 0 to 64"):
        parse_config(raw, base=tmp_path)


def test_run_names_a_bad_processes_option(tmp_path, capsys):
    argv = ["run", "--model-id", "5", "--start", "2024-05-01 00:00:00", "--end", "2024-05-01 00:59:00",
            "--interval", "60", "--model-store", str(tmp_path / "models.sqlite"), "--historian-processes", "65"]
    assert main(argv) == 1
    error = "quorvel-monitor: error: --historian-processes must be a whole number from 0 to 64, got 65\n"
    assert capsys.readouterr().err == error


def test_workers_end_when_their_process_is_killed(tmp_path):
    # a service killed without a word leaves no worker waiting for tasks (and holding its pipes)
    code = """
import os
os.environ["QUORVEL_HISTORIAN_PROCESSES"] = "2"
from quorvel_services.sources import historian
if __name__ == "__main__":
    historian.start_workers()
    pool = historian._pool
    pool.submit(historian._ready).result()
    print(*pool._processes, flush=True)
    os._exit(9)
"""
    script = tmp_path / "owner.py"
    script.write_text(code)
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 9, done.stderr
    pids = [int(pid) for pid in done.stdout.split()]
    assert len(pids) >= 1
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and any(_alive(pid) for pid in pids):
        time.sleep(0.1)
    assert not any(_alive(pid) for pid in pids)


def _alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().split(") ")[-1][0] != "Z"
    except FileNotFoundError:
        return False


def test_a_script_without_the_main_guard_fetches_in_its_own_process(ticks, tmp_path, monkeypatch):
    # a worker imports its caller's main module: one without the guard would
    # start the workers again from there, so a script's own fetch_window reads
    # in its own process unless it asks for workers
    monkeypatch.delenv(SETTING, raising=False)
    code = f"""
import datetime
from quorvel_services.sources import historian
start = {START!r}
frame = historian.fetch_window(["A", "B"], start, start + 12 * {PERIOD!r}, {PERIOD!r})
print(len(frame), historian._pool is None, historian.worker_processes())
"""
    script = tmp_path / "own.py"
    script.write_text(code)
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "13 True 0\n"), done.stderr
