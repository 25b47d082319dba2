"""What a command line imports before it works: `--help` of every command
needs neither pandas nor SciPy, and only training imports scipy.stats (the
work of `run` from history files and of `results` does not)."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

import morvain

HEAVY = ("scipy", "scipy.stats", "pandas", "requests", "dask", "quorvel")


def imported_by(program, argv, env=None):
    """The heavy modules imported by one command line in a fresh interpreter,
    and its exit status."""
    code = textwrap.dedent(f"""
        import contextlib, io, sys
        from {program} import main
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            try:
                status = main({list(argv)!r})
            except SystemExit as exc:
                status = exc.code
        print(status, sorted(name for name in {HEAVY!r} if name in sys.modules))
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                          env={**os.environ, **(env or {})})
    status, modules = done.stdout.strip().split(" ", 1)
    return int(status), eval(modules)


@pytest.mark.parametrize("argv", [["--help"], ["run", "--help"], ["results", "--help"], ["backfill", "--help"],
                                  ["serve", "--help"], ["--version"]])
def test_help_imports_nothing_heavy(argv):
    assert imported_by("quorvel_services.cli", argv) == (0, [])


def test_morvain_help_imports_no_scipy():
    status, modules = imported_by("morvain.cli", ["--help"])
    assert status == 0 and "scipy.stats" not in modules


def test_only_training_imports_scipy_stats(tmp_path):
    names = ["a", "b", "c", "d"]
    rng = np.random.default_rng(3)
    X = rng.normal(size=(400, 2)) @ rng.normal(size=(2, 4)) + 0.2 * rng.normal(size=(400, 4))
    store = tmp_path / "models.sqlite"
    morvain.save("m1", "v1", morvain.train(X, names), path=str(store))
    history = pd.DataFrame(X[:50], columns=names, index=pd.date_range("2024-03-01", periods=50, freq="60s"))
    history.index.name = "time"
    history.to_csv(tmp_path / "history.csv", date_format="%Y-%m-%d %H:%M:%S")
    pd.DataFrame(X, columns=names).to_csv(tmp_path / "normal.csv", index=False)
    env = {"MORVAIN_STORE": str(store), "QUORVEL_RESULTS": str(tmp_path / "results.sqlite")}

    run = ["run", "--model-id", "m1", "--start", "2024-03-01 00:00:00", "--end", "2024-03-01 00:49:00",
           "--interval", "60", "--source", str(tmp_path / "history.csv"), "--store"]
    status, modules = imported_by("quorvel_services.cli", run, env)
    assert status == 0 and "scipy.stats" not in modules and "quorvel" not in modules
    # a sample with a point missing is estimated and limited by scipy.special alone
    history.iloc[7, 1] = np.nan
    history.to_csv(tmp_path / "history.csv", date_format="%Y-%m-%d %H:%M:%S")
    status, modules = imported_by("quorvel_services.cli", run, env)
    assert status == 0 and "scipy" in modules and "scipy.stats" not in modules
    status, modules = imported_by("quorvel_services.cli", ["results", "--model-id", "m1"], env)
    assert status == 0 and "scipy.stats" not in modules
    status, modules = imported_by("morvain.cli", ["train", str(tmp_path / "normal.csv"), "--model-id", "m2", "--version", "v1"], env)
    assert status == 0 and "scipy.stats" in modules
