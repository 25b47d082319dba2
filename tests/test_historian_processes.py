"""The stand-in historian's answers built from arrays, and served from several
processes.

The rows are the text ``json.dumps`` makes of ``[format_tick(t), value]``
for every tick (checked on a table of awkward ticks and values), and
``serve --processes N`` answers what one process answers, from N processes
that all stop on one SIGTERM.
"""

import datetime as dt
import json
import os
import signal
import subprocess
import sys

import numpy as np
import pytest
import requests

from helpers import free_host
from quorvel_standins.historian import SAMPLING_PATH, rows_text, running_historian
from quorvel_standins.historian_store import format_tick, load_columns

EPOCH = dt.datetime(1970, 1, 1)


def ms(when):
    return (when - EPOCH) // dt.timedelta(milliseconds=1)


def json_rows(ticks, values):
    return json.dumps([[format_tick(int(t)), float(v)] for t, v in zip(ticks, values)], separators=(",", ":"))[1:-1]


@pytest.mark.parametrize("start, period, count", [
    (dt.datetime(2020, 6, 11, 8, 43, 34), 300_000, 289),
    (dt.datetime(2024, 2, 28, 23, 59, 58), 1_500, 400),  # fractions, a leap day, a new month
    (dt.datetime(1, 1, 1), 86_399_999, 50),  # the first year, padded; a tick just short of a day
    (dt.datetime(9999, 12, 31, 23, 0), 250, 1000),  # to the last second there is
    (dt.datetime(1969, 12, 31, 23, 59, 59), 1, 3000),  # before the epoch: negative milliseconds
    (dt.datetime(2020, 1, 1), 60_000, 1),
])
def test_rows_are_the_text_json_makes_of_them(start, period, count):
    ticks = ms(start) + period * np.arange(count, dtype=np.int64)
    rng = np.random.default_rng(count)
    values = np.array([round(v, int(d)) for v, d in zip(rng.normal(50, 30, count), rng.integers(0, 17, count))])
    for every, special in [(3, 1.0), (5, -0.0), (7, 0.0), (11, 1e-7), (13, 1e22), (17, -123456789012.5),
                           (19, 5e-324), (23, 1.7976931348623157e308)]:
        values[::every] = special
    assert rows_text(ticks, values).decode() == json_rows(ticks, values)


def test_an_empty_chunk_is_no_text():
    assert rows_text(np.array([], dtype=np.int64), np.array([])) == b""


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    path = tmp_path_factory.mktemp("processes") / "plant.sqlite"
    times = [dt.datetime(2020, 6, 11) + dt.timedelta(seconds=7 * k) for k in range(20_000)]
    rng = np.random.default_rng(3)
    load_columns(path, times, {"A": rng.normal(size=len(times)).tolist(), "B:X.PV": list(range(len(times)))})
    return path


def ask(base, name, start, end, period):
    answer = requests.get(base + SAMPLING_PATH, params={"ItemName": name, "StartingTime": start,
                                                        "TerminalTime": end, "SamplingPeriod": period}, timeout=30)
    return answer.status_code, answer.content


REQUESTS = [
    ("A", "2020-06-11 00:00:00", "2020-06-12 12:00:00", "60000"),  # more than one chunk, past the data
    ("B:X.PV", "2020-06-10 23:00:00", "2020-06-11 02:00:00", "1500"),  # before the data, fractions
    ("NOPE", "2020-06-11 00:00:00", "2020-06-11 01:00:00", "60000"),
]


def test_several_processes_answer_as_one_and_stop_on_sigterm(store):
    with running_historian(store, host="127.0.0.1", port=0) as single:
        expected = [ask(single, *request) for request in REQUESTS]
    host = free_host()
    server = subprocess.Popen(
        [sys.executable, "-m", "quorvel_standins.historian", "serve", str(store), "--host", host, "--processes", "3"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=dict(os.environ, PYTHONUNBUFFERED="1"))
    try:
        line = server.stdout.readline()
        assert line == f"quorvel-historian: serving {store} as JSON at http://{host}:9000 from 3 processes\n"
        base = f"http://{host}:9000"
        for _ in range(4):  # new connections each time, spread over the processes
            assert [ask(base, *request) for request in REQUESTS] == expected
        children = subprocess.run(["ps", "-o", "pid=", "--ppid", str(server.pid)], capture_output=True,
                                  text=True).stdout.split()
        assert len(children) == 3
        server.send_signal(signal.SIGTERM)
        assert server.wait(timeout=20) == 0
        assert server.stderr.read() == ""
        for pid in children:
            with pytest.raises(ProcessLookupError):
                os.kill(int(pid), 0)
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
        server.stdout.close()
        server.stderr.close()


def test_one_serving_process_gone_stops_the_rest(store):
    host = free_host()
    server = subprocess.Popen(
        [sys.executable, "-m", "quorvel_standins.historian", "serve", str(store), "--host", host, "--processes", "2"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert "from 2 processes" in server.stdout.readline()
        children = subprocess.run(["ps", "-o", "pid=", "--ppid", str(server.pid)], capture_output=True,
                                  text=True).stdout.split()
        os.kill(int(children[0]), signal.SIGKILL)
        assert server.wait(timeout=20) == 1
        assert f"serving process {children[0]} ended; stopping" in server.stderr.read()
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
        server.stdout.close()
        server.stderr.close()


@pytest.mark.parametrize("value", ["0", "x", "257"])
def test_a_bad_process_count_is_a_usage_error(store, value):
    done = subprocess.run([sys.executable, "-m", "quorvel_standins.historian", "serve", str(store),
                           "--processes", value], capture_output=True, text=True, timeout=30)
    assert done.returncode == 2 and f"{value!r} is not a whole number of processes from 1 to 256" in done.stderr
