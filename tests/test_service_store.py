"""The service's tables in the results store, and the store's faults as the
service meets them: a gap resolved in parts, a results file that is damaged,
read-only or locked, at start-up and while the service runs."""

import contextlib
import logging
import os
import shutil
import sqlite3
import subprocess
from datetime import datetime, timedelta

import pytest

from quorvel_services.service.service_store import ServiceStore
from quorvel_services.stores import results_store
from quorvel_services.stores.results_store import ResultsStoreError
from helpers import free_host
from service_helpers import (  # noqa: F401 (historian_settings_restored is autouse)
    MODEL_ID,
    advance,
    config,
    historian,
    historian_settings_restored,
    service,
    shared_plant,
)


def at(hour, minute=0):
    return datetime(2020, 6, 11, hour, minute)


def test_a_gap_scored_in_parts_keeps_its_whole_span_when_it_resolves(tmp_path):
    store = ServiceStore(tmp_path / "results.sqlite")
    store.record_gap("1", "v1", at(10, 1), at(12, 30), "historian unreachable", at(12, 30))

    # the first window of the catch-up scores a part of it
    store.record_scored("1", "v1", at(11), {}, [], None, at(12, 35), 60)
    (gap,) = store.gaps("1")
    assert (gap["start"], gap["end"], gap["resolved"]) == ("2020-06-11 10:01:00", "2020-06-11 12:30:00", False)
    assert gap["scored_until"] == "2020-06-11 11:00:00"

    # the rest fails again from where the scoring stopped: the same gap, one more attempt
    store.record_gap("1", "v1", at(11, 1), at(12, 40), "historian slow", at(12, 40))
    (gap,) = store.gaps("1")
    assert (gap["start"], gap["end"], gap["attempts"], gap["reason"]) == (
        "2020-06-11 10:01:00", "2020-06-11 12:40:00", 2, "historian slow")

    store.record_scored("1", "v1", at(12, 40), {}, [], None, at(12, 45), 60)
    (gap,) = store.gaps("1")
    assert (gap["start"], gap["end"], gap["resolved"], gap["scored_until"]) == (
        "2020-06-11 10:01:00", "2020-06-11 12:40:00", True, None)


def damage(path):
    """Garbage over pages in the middle of the file."""
    conn = sqlite3.connect(path)
    conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    conn.close()
    data = bytearray(path.read_bytes())
    middle = len(data) // 2 // 4096 * 4096
    data[middle:middle + 8192] = b"\xff" * 8192
    path.write_bytes(bytes(data))


@contextlib.contextmanager
def read_only(path):
    """The file made read-only for this process: by its mode, or for root
    (whom modes do not stop) by the immutable attribute."""
    if os.geteuid() != 0:
        os.chmod(path, 0o444)
        try:
            yield
        finally:
            os.chmod(path, 0o644)
        return
    chattr = shutil.which("chattr")
    if chattr is None or subprocess.run([chattr, "+i", str(path)], capture_output=True).returncode != 0:
        pytest.skip("running as root without a way to make a file read-only")
    try:
        yield
    finally:
        subprocess.run([chattr, "-i", str(path)], check=True)


def filled(path):
    store = ServiceStore(path)
    for k in range(400):  # a file of some pages
        start = datetime(2020, 6, 1) + timedelta(minutes=2 * k)
        store.record_gap("1", "v1", start, start + timedelta(minutes=1), f"reason {k} " + "x" * 200, start)
    return store


def test_a_damaged_or_read_only_results_store_is_refused_at_start_up_with_its_reason(tmp_path):
    damaged = tmp_path / "damaged.sqlite"
    filled(damaged)
    damage(damaged)
    with pytest.raises(ResultsStoreError, match=r"damaged.sqlite is damaged \(.*\); nothing is written into it"):
        ServiceStore(damaged)

    locked_out = tmp_path / "read-only.sqlite"
    filled(locked_out)
    with read_only(locked_out):
        with pytest.raises(ResultsStoreError, match=r"cannot be written \(it is read-only\)"):
            ServiceStore(locked_out)


@contextlib.contextmanager
def exclusively_locked(path):
    """Another connection holding the file locked against readers too."""
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA locking_mode = EXCLUSIVE")
    conn.execute("BEGIN EXCLUSIVE")
    conn.execute("UPDATE service_gaps SET attempts = attempts")
    try:
        yield
    finally:
        conn.execute("ROLLBACK")
        conn.close()


def test_a_locked_store_is_an_error_saying_so_after_a_bounded_wait(tmp_path, monkeypatch):
    monkeypatch.setattr(results_store, "READ_BUSY_S", 0.2)
    store = filled(tmp_path / "results.sqlite")
    with exclusively_locked(store.path):
        for read in (lambda: store.gaps("1"), lambda: store.alarms("1"), lambda: store.progress("1", "v1")):
            with pytest.raises(ResultsStoreError, match=r"is locked by another connection \(waited 0.2 s\)"):
                read()
    assert len(store.gaps("1")) == 200


def test_a_store_made_read_only_while_serving_is_a_fault_with_its_reason_not_a_traceback(
    tmp_path_factory, tmp_path, caplog
):
    plant = shared_plant(tmp_path_factory)
    host = free_host()
    svc = service(config(plant, tmp_path / "results.sqlite", host), at(9))
    with historian(plant, host):
        advance(svc, at(9, 30))
        assert svc.scheduler.status[MODEL_ID].state == "ok"
        with read_only(svc.store.path), caplog.at_level(logging.WARNING, logger="quorvel.service"):
            advance(svc, at(9, 50))
            status = svc.scheduler.status[MODEL_ID]
            assert status.state == "fault" and "read-only" in status.last_error
            assert str(tmp_path) not in status.last_error
    failures = [r for r in caplog.records if "run failed" in r.getMessage()]
    assert failures and all(r.exc_info is None and "read-only" in r.getMessage() for r in failures)
    assert "Traceback" not in caplog.text


def test_a_window_s_results_and_its_progress_are_stored_together_or_not_at_all(tmp_path_factory, tmp_path,
                                                                               monkeypatch):
    from quorvel_standins import demo
    from service_helpers import stored_times

    plant = shared_plant(tmp_path_factory)
    host = free_host()
    svc = service(config(plant, tmp_path / "results.sqlite", host), at(9))
    with historian(plant, host):
        advance(svc, at(9, 30))
        before = stored_times(svc)

        def killed(*args, **kwargs):
            raise OSError("killed")  # inside the transaction, after the window's results are written

        monkeypatch.setattr(ServiceStore, "_resolve_gaps", staticmethod(killed))
        advance(svc, at(9, 35))
        assert stored_times(svc) == before and svc.store.progress(MODEL_ID, demo.VERSION)[0] == before[-1]
        monkeypatch.undo()
        advance(svc, at(9, 40))
    after = stored_times(svc)
    assert after[:len(before)] == before and len(after) == len(set(after)) and after[-1] == at(9, 40)


KILLED_INSIDE_THE_TRANSACTION = """
import os, sys
from datetime import datetime
from pathlib import Path
sys.path[:0] = sys.argv[4].split(os.pathsep)
from quorvel_services.service.service_store import ServiceStore
from service_helpers import advance, config, service
plant, results, host = Path(sys.argv[1]), Path(sys.argv[2]), sys.argv[3]
svc = service(config(plant, results, host), datetime(2020, 6, 11, 9))
advance(svc, datetime(2020, 6, 11, 9, 30))
# killed once the window's results, progress and alarm changes are written, before the commit
ServiceStore._resolve_gaps = staticmethod(lambda *args, **kwargs: os._exit(9))
advance(svc, datetime(2020, 6, 11, 9, 35))
"""


def test_a_service_killed_inside_a_window_s_transaction_scores_it_again_once(tmp_path_factory, tmp_path):
    import sys

    from service_helpers import minutes, stored_times

    plant = shared_plant(tmp_path_factory)
    host = free_host()
    cfg = config(plant, tmp_path / "results.sqlite", host)
    with historian(plant, host):
        killed = subprocess.run([sys.executable, "-c", KILLED_INSIDE_THE_TRANSACTION, str(plant),
                                 str(tmp_path / "results.sqlite"), host, os.pathsep.join(sys.path)],
                                capture_output=True, text=True, timeout=120)
        assert killed.returncode == 9, killed.stderr[-2000:]
        later = service(cfg, at(9, 35))
        assert later.store.progress(MODEL_ID, later.config.models[0].version)[0] == at(9, 30)
        advance(later, at(9, 40))
    assert stored_times(later) == minutes(datetime(2020, 6, 11, 8, 44), at(9, 40))


def test_a_store_error_while_storing_a_window_is_a_gap_and_one_line(tmp_path_factory, tmp_path, monkeypatch,
                                                                      caplog):
    plant = shared_plant(tmp_path_factory)
    host = free_host()
    svc = service(config(plant, tmp_path / "results.sqlite", host), at(9))
    record = svc.store.record_scored
    armed = []

    def locked_once(*args, **kwargs):
        if armed and armed.pop():
            raise ResultsStoreError(f"the results store {svc.store.path} is locked by another connection")
        return record(*args, **kwargs)

    monkeypatch.setattr(svc.store, "record_scored", locked_once)
    with historian(plant, host), caplog.at_level(logging.WARNING, logger="quorvel.service"):
        advance(svc, at(9, 30))
        armed.append(True)
        advance(svc, at(9, 35))
        status = svc.scheduler.status[MODEL_ID]
        assert status.state == "fault" and "storing" in status.last_error and "locked" in status.last_error
        assert str(tmp_path) not in status.last_error
        (gap,) = svc.store.gaps(MODEL_ID)
        assert gap["reason"] == status.last_error and not gap["resolved"]
        advance(svc, at(9, 40))
    assert svc.scheduler.status[MODEL_ID].state == "ok" and svc.store.gaps(MODEL_ID)[0]["resolved"]
    lines = [r for r in caplog.records if "locked" in r.getMessage()]
    assert len(lines) == 1 and lines[0].exc_info is None and "Traceback" not in caplog.text


def test_serve_on_a_damaged_results_store_is_one_line(tmp_path, capsys):
    from quorvel_services.cli import main

    results = tmp_path / "results.sqlite"
    filled(results)
    damage(results)
    before = results.read_bytes()
    config = tmp_path / "service.toml"
    config.write_text(f'[service]\nport = 0\n[stores]\nresults = "{results}"\n[[models]]\nid = 1\nperiod = 60\n'
                      'interval = 60\n', encoding="utf-8")
    assert main(["serve", "--config", str(config)]) == 1
    out, err = capsys.readouterr()
    assert err.startswith(f"quorvel-monitor: error: the results store {results} is damaged (") and err.count("\n") == 1
    assert results.read_bytes() == before
