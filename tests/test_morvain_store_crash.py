"""The store under killed and concurrent writers: real processes on real SQLite files."""

import json
import os
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import morvain
from morvain.cli import main
from helpers import kill_writer_inside_transaction

pytestmark = pytest.mark.skipif(not hasattr(signal, "SIGKILL"), reason="needs kill -9")

# A saver that stores big records over and over, replacing one of four
# versions each time, until it is killed. A long note makes each record
# 4 MB, cheap to check but long to write, so that most kills land inside a
# write transaction.
SAVER = textwrap.dedent(
    """
    import sys
    import numpy as np
    import morvain

    path, tag = sys.argv[1], sys.argv[2]
    m = 60
    rng = np.random.default_rng(int(tag))
    record = {
        "Train_X_mean": rng.normal(size=m).tolist(),
        "Train_X_std": rng.uniform(1, 2, size=m).tolist(),
        "featValue": sorted(rng.uniform(0.1, 5, size=m).tolist(), reverse=True),
        "featVec": np.linalg.qr(rng.normal(size=(m, m)))[0].tolist(),
        "K": 10,
        "T2CUL_99": 25.0,
        "QCUL_99": 130.0,
        "Kesi_99": 2.0,
        "note": "x" * 4_000_000,
    }
    print("ready", flush=True)
    i = 0
    while True:
        morvain.save(tag, f"v-{i % 4}", record, path=path, replace=True)
        i += 1
    """
)


def savers(path, tags):
    procs = [
        subprocess.Popen(
            [sys.executable, "-c", SAVER, str(path), str(tag)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
        )
        for tag in tags
    ]
    for proc in procs:
        assert proc.stdout.readline() == "ready\n", proc.stderr.read()
    return procs


def read_with_every_command(path, capsys):
    """list, show and show --json of every entry, and the driver's lookup."""
    assert main(["list", "--store", str(path)]) == 0, capsys.readouterr().err
    entries = morvain.list_models(path=path)
    for e in entries:
        for argv in (["show", e.model_id, e.version], ["show", e.model_id, "v-test", "--json"]):
            assert main([*argv, "--store", str(path)]) == 0, capsys.readouterr().err
        assert morvain.get_model_by_ID(e.model_id, e.version, path=path)["para"]["Model_info"]["K"] == 10
    capsys.readouterr()
    return entries


def test_reads_work_after_savers_are_killed_at_random_points(tmp_path, capsys):
    path = tmp_path / "store.sqlite"
    rng = np.random.default_rng(15)
    seen = 0
    for _ in range(5):
        procs = savers(path, (1, 2, 3))
        time.sleep(rng.uniform(0.05, 0.6))
        for proc in procs:
            time.sleep(rng.uniform(0.0, 0.05))
            os.kill(proc.pid, signal.SIGKILL)
        for proc in procs:
            proc.wait()
            proc.stdout.close()
            proc.stderr.close()
        # The killed writers' log is still there, and read-only commands
        # must read through it.
        entries = read_with_every_command(path, capsys)
        seen = max(seen, len(entries))
    assert seen >= 1  # the savers did store something between the kills


def test_concurrent_first_saves_into_a_new_store_all_succeed(tmp_path):
    path = tmp_path / "new" / "store.sqlite"
    start = time.time() + 3.0  # every process waits for the same moment
    code = textwrap.dedent(
        """
        import sys, time
        import morvain
        start, tag = float(sys.argv[2]), sys.argv[3]
        record = {"Train_X_mean": [0.0, 1.0], "Train_X_std": [1.0, 1.0], "featValue": [1.5, 0.5],
                  "featVec": [[1.0, 0.0], [0.0, 1.0]], "K": 1, "T2CUL_99": 7.0, "QCUL_99": 4.0, "Kesi_99": 2.0}
        time.sleep(max(0.0, start - time.time()))
        morvain.save(tag, "v-1", record, path=sys.argv[1])
        """
    )
    procs = [
        subprocess.Popen([sys.executable, "-c", code, str(path), repr(start), str(tag)], stderr=subprocess.PIPE, text=True)
        for tag in range(24)
    ]
    failures = [err for proc in procs if (err := proc.communicate()[1]) or proc.returncode]
    assert failures == []
    assert sorted(int(e.model_id) for e in morvain.list_models(path=path)) == list(range(24))


def test_a_hot_journal_of_an_older_store_is_rolled_back_for_readers(tmp_path, capsys):
    # A store written before the write-ahead log, whose writer was killed
    # inside a transaction: its rollback journal is hot.
    path = tmp_path / "store.sqlite"
    record = morvain.train(np.random.default_rng(1).normal(size=(40, 3)), limits="theory")
    morvain.save(1, "v-1", record, path=path)
    with sqlite3.connect(path) as conn:
        conn.execute("PRAGMA journal_mode = DELETE")
    conn.close()
    kill_writer_inside_transaction(path, "UPDATE models SET description = ? WHERE model_id = '1'", 2_000_000)
    assert (tmp_path / "store.sqlite-journal").exists()

    assert main(["show", "1", "v-1", "--json", "--store", str(path)]) == 0, capsys.readouterr().err
    assert json.loads(capsys.readouterr().out)["para"]["Model_info"] == record
    assert not (tmp_path / "store.sqlite-journal").exists() or morvain.list_models(path=path)
