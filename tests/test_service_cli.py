"""The serve command as an operator runs it, in a subprocess: the token's
hash, a configuration error, a second service on one results file, and
SIGTERM in the middle of a catch-up."""

import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sysconfig
import time
from datetime import datetime, timedelta

import pytest
import requests

from quorvel_services.service import tokens
from quorvel_standins import demo
from helpers import free_host
from service_helpers import MODEL_ID, historian, minutes, shared_plant



def serve_command(*args):
    script = shutil.which("quorvel-monitor", path=sysconfig.get_path("scripts")) or shutil.which("quorvel-monitor")
    assert script, "quorvel-monitor is not installed beside this Python"
    return [script, "serve", *args]


def clean_env():
    return {k: v for k, v in os.environ.items() if not k.startswith(("QUORVEL_", "MORVAIN_"))}


def test_hash_token_reads_the_token_from_standard_input():
    done = subprocess.run(
        serve_command("--hash-token"), input="s3cret token\n", capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    stored = done.stdout.strip()
    assert stored.startswith("scrypt:") and "s3cret" not in stored
    assert tokens.verify(stored, "s3cret token") and not tokens.verify(stored, "s3cret tokens")


def test_a_bad_configuration_or_a_taken_address_is_one_line_and_no_traceback(tmp_path):
    path = tmp_path / "service.toml"
    path.write_text("[[models]]\nid = 1\nperiod = 0\ninterval = 60\n", encoding="utf-8")
    done = subprocess.run(serve_command("--config", str(path)), capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert done.stderr.strip().splitlines() == [
        f"quorvel-monitor: error: {path}: models[0].period must be a whole number of at least 1, got 0"
    ]
    with socket.create_server(("127.0.0.1", 0)) as taken:
        port = taken.getsockname()[1]
        path.write_text(f"[service]\nport = {port}\n[[models]]\nid = 1\nperiod = 60\ninterval = 60\n")
        done = subprocess.run(serve_command("--config", str(path)), capture_output=True, text=True, timeout=60,
                              env=dict(clean_env(), QUORVEL_RESULTS=str(tmp_path / "results.sqlite")))
    assert done.returncode == 1
    assert done.stderr.strip().splitlines() == [
        f"quorvel-monitor: error: cannot listen on 127.0.0.1:{port}: Address already in use"
    ]


def fail_with_its_errors(process, what):
    # its error output can only be read whole once it has ended
    if process.poll() is None:
        process.kill()
    _, err = process.communicate(timeout=60)
    pytest.fail(f"{what}; its error output:\n{err}")


def progress(results):
    try:
        with sqlite3.connect(results) as conn:
            row = conn.execute("SELECT covered_until FROM service_progress").fetchone()
    except sqlite3.OperationalError:
        return None
    return row and datetime.strptime(row[0], "%Y-%m-%d %H:%M:%S")


def test_sigterm_mid_catch_up_stops_cleanly_with_whole_windows_stored(tmp_path_factory, tmp_path):
    plant = shared_plant(tmp_path_factory)
    results = tmp_path / "results.sqlite"
    host = free_host()
    # thirty days to catch up, a day per window: the service is still at it when it is stopped
    start = (datetime.now() - timedelta(days=30)).replace(microsecond=0)
    (tmp_path / "service.toml").write_text(
        "\n".join(
            [
                f'[service]\nhost = "127.0.0.1"\nport = 0\nmax_catchup = {40 * 86400}',
                f'[historian]\nhost = "{host}"',
                f'[stores]\nmodels = "{plant / demo.MODEL_STORE}"\nresults = "{results}"',
                f'[[models]]\nid = {MODEL_ID}\nversion = "{demo.VERSION}"\nperiod = 300\ninterval = 60',
                f'window = 86400\nstart = "{start:%Y-%m-%d %H:%M:%S}"',
            ]
        ),
        encoding="utf-8",
    )
    with historian(plant, host):
        process = subprocess.Popen(
            serve_command("--config", str(tmp_path / "service.toml")),
            env=clean_env(),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        try:
            line = process.stdout.readline()
            if "dashboard and API at http://" not in line:
                fail_with_its_errors(process, "the service did not announce its address")
            url = line.split(" at ")[1].split()[0].rstrip("/")
            deadline = time.monotonic() + 120
            while progress(results) is None:
                if time.monotonic() > deadline or process.poll() is not None:
                    fail_with_its_errors(process, "the service stored no window")
                time.sleep(0.05)
            assert requests.get(f"{url}/api/models", timeout=10).status_code == 200
            # a second service on the same results file would store every alarm again
            second = subprocess.run(serve_command("--config", str(tmp_path / "service.toml")), env=clean_env(),
                                    capture_output=True, text=True, timeout=60)
            assert (second.returncode, second.stderr.splitlines()) == (1, [
                f"quorvel-monitor: error: another service (pid {process.pid}) is serving the results store "
                f"{results}; stop it first or give this one another"
            ])
            process.send_signal(signal.SIGTERM)
            out, err = process.communicate(timeout=60)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
    assert process.returncode == 0, err
    assert "quorvel-monitor: stopped" in out
    covered = progress(results)
    first = start.replace(second=0) + timedelta(minutes=1 if start.second else 0)
    assert covered < datetime.now() - timedelta(days=1), "stopped only after the catch-up"
    from quorvel_services.stores.results_store import ResultsStore

    frame = ResultsStore(results).read(MODEL_ID, demo.VERSION)
    stored = [t.to_pydatetime() for t in frame.index]
    # every window begun was either stored whole with its progress, or is scored after a restart
    assert stored[0] == first and stored[-1] >= covered and len(set(stored)) == len(stored)
    assert stored[: len(minutes(first, covered))] == minutes(first, covered)
