"""quorvel-demo end to end, and the synthetic plant it monitors.

The demo runs as a user runs it, in a subprocess, in a temporary work folder.
It serves its historian on a loopback address of its own (from
helpers.free_host) rather than 127.0.0.1, so that a historian a developer has
running, another test, or another run of the suite does not collide with it;
the runs that need another address take one each the same way.
"""

import importlib.util
import os
import re
import shutil
import socket
import subprocess
import sys
import sysconfig
from datetime import datetime, timedelta

import numpy as np
import pytest

from helpers import free_host, nothing_listens
from quorvel_standins.demo_plant import DEFAULT_FAULTS, POINTS, Bias, normal_sigma, simulate
from quorvel_standins.historian import running_historian

DEMO_HOST = free_host()
BUSY_HOST = free_host()
EXTERNAL_HOST = free_host()
SILENT_HOST = free_host()  # nothing listens here

BIAS, DRIFT = DEFAULT_FAULTS
MONITORED = ("2020-06-11 08:43:34", "2020-06-12 08:43:34")


def run_demo(workdir, *options, env_extra=None, pythonpath=None):
    script = shutil.which("quorvel-demo", path=sysconfig.get_path("scripts")) or shutil.which("quorvel-demo")
    assert script, "quorvel-demo is not installed beside this Python"
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QUORVEL_", "MORVAIN_"))}
    env.update(env_extra or {})
    if pythonpath:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(pythonpath), env.get("PYTHONPATH")]))
    return subprocess.run(
        [script, "--workdir", str(workdir), *options],
        env=env,
        cwd=workdir.parent,
        capture_output=True,
        text=True,
        timeout=180,
    )


def flagged_table(stdout):
    """[(point, samples, first, last)] of the summary's flagged-variables table."""
    rows = re.findall(r"^    (DCS1:\S+) +(\d+)  (\S+ \S+)  (\S+ \S+)$", stdout, re.MULTILINE)
    return [(name, int(count), first, last) for name, count, first, last in rows]


def fault_line(stdout, fault):
    (line,) = [line for line in stdout.splitlines() if line.strip().startswith(fault.describe() + ":")]
    return line


needs_matplotlib = pytest.mark.skipif(
    importlib.util.find_spec("matplotlib") is None,
    reason="matplotlib (the demo extra) is not installed, so the demo draws no picture",
)


@pytest.fixture(scope="module")
def first_run(tmp_path_factory):
    """The first run, in a work folder of its own that no other test changes."""
    workdir = tmp_path_factory.mktemp("demo") / "demo-output"
    return workdir, run_demo(workdir, "--historian-host", DEMO_HOST)


@pytest.fixture
def own_copy(first_run, tmp_path):
    """A copy of the first run's work folder (data, model, picture), for a
    test that runs the demo in it again."""
    workdir, _ = first_run
    return shutil.copytree(workdir, tmp_path / "demo-output")


def test_demo_end_to_end(first_run):
    workdir, done = first_run
    assert done.returncode == 0, done.stderr
    out = done.stdout

    timing = re.findall(r"^  quorvel-main printed: (\S+)   \(seconds that pca took\)$", out, re.MULTILINE)
    assert len(timing) == 1 and 0 <= float(timing[0]) < 60
    assert re.search(r"^  samples +289$", out, re.MULTILINE)
    # The bias swamps everything else: its point is flagged from the fault
    # on, in every sample, and more often than any other point.
    table = flagged_table(out)
    assert table[0][0] == BIAS.point
    assert table[0][1] > max(count for _, count, _, _ in table[1:])
    assert fault_line(out, BIAS).endswith(": 145 of 145, first at 2020-06-11 20:43:34 (0 min after)")
    # The drift is found later, while it grows; that it is found at all is the point.
    assert re.search(r": (\d+) of 73, first at 2020-06-12 0[2-5]:\d\d:34", fault_line(out, DRIFT))

    # the historian it started is gone with it
    assert f"historian on {DEMO_HOST}:9000 stopped" in out
    assert nothing_listens(DEMO_HOST)


@needs_matplotlib
def test_demo_draws_its_picture(first_run):
    workdir, done = first_run
    assert done.returncode == 0, done.stderr
    picture = workdir / "monitoring.png"
    assert f"picture: {picture}" in done.stdout.splitlines()
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_second_run_reuses_the_work_folder(first_run, own_copy):
    _, first = first_run
    workdir = own_copy
    plant_file = workdir / "plant.sqlite"
    made = plant_file.stat().st_mtime_ns

    done = run_demo(workdir, "--historian-host", DEMO_HOST)

    assert done.returncode == 0, done.stderr
    assert f"reusing the demo plant data in {plant_file}" in done.stdout
    assert "reusing model 4356 version 'v-2020-06-10 10:49:08'" in done.stdout
    assert "training" not in done.stdout and plant_file.stat().st_mtime_ns == made
    # the same data and model give the same findings
    assert flagged_table(done.stdout) == flagged_table(first.stdout)


def test_a_damaged_model_store_in_the_work_folder_asks_for_a_rebuild(own_copy):
    from quorvel_standins import demo

    (own_copy / demo.MODEL_STORE).write_bytes(b"not a database at all" * 100)
    with pytest.raises(demo.DemoError, match="run quorvel-demo --rebuild to make the work folder anew"):
        demo.ensure_model(own_copy)


def test_busy_port_is_a_clear_error(own_copy):
    workdir = own_copy
    with socket.create_server((BUSY_HOST, 9000)):
        done = run_demo(workdir, "--historian-host", BUSY_HOST)

    assert done.returncode == 1
    assert "Traceback" not in done.stderr
    assert done.stderr.startswith(f"quorvel-demo: error: port 9000 on {BUSY_HOST} is already in use")
    assert "running the demonstration driver" not in done.stdout


def test_external_historian_and_no_matplotlib(first_run, own_copy, tmp_path):
    """With the setting pointing at another historian, the demo starts none.

    matplotlib is hidden from this run by a package of that name that
    refuses to import, so the picture is skipped with a message.
    """
    _, first = first_run
    workdir = own_copy
    hidden = tmp_path / "hidden"
    (hidden / "matplotlib").mkdir(parents=True)
    (hidden / "matplotlib" / "__init__.py").write_text("raise ImportError('hidden by the test')\n")
    (workdir / "monitoring.png").unlink(missing_ok=True)

    with running_historian(workdir / "plant.sqlite", EXTERNAL_HOST, 9000):
        done = run_demo(workdir, env_extra={"QUORVEL_HISTORIAN_HOST": EXTERNAL_HOST}, pythonpath=hidden)

    assert done.returncode == 0, done.stderr
    assert f"using the historian at {EXTERNAL_HOST}:9000" in done.stdout
    assert "starting historian" not in done.stdout
    assert flagged_table(done.stdout) == flagged_table(first.stdout)
    assert "matplotlib is not installed, so there is no picture" in done.stdout
    assert not (workdir / "monitoring.png").exists()


def test_external_historian_that_does_not_answer(own_copy):
    workdir = own_copy
    done = run_demo(workdir, env_extra={"QUORVEL_HISTORIAN_HOST": SILENT_HOST})

    assert done.returncode == 1
    assert done.stderr.startswith(f"quorvel-demo: error: no historian answers at {SILENT_HOST}:9000")
    assert "Traceback" not in done.stderr


# --------------------------------------------------------------------------
# The synthetic plant


def test_faults_are_where_they_should_be():
    clean = simulate(*MONITORED, period_s=60, seed=5)
    faulty = simulate(*MONITORED, period_s=60, seed=5, faults=DEFAULT_FAULTS)
    times = np.array(clean.times)
    difference = faulty.values - clean.values

    bias_j, drift_j = POINTS.index(BIAS.point), POINTS.index(DRIFT.point)
    others = [j for j in range(len(POINTS)) if j not in (bias_j, drift_j)]
    assert np.all(difference[:, others] == 0)

    before = times < datetime(2020, 6, 11, 20, 43, 34)
    assert np.all(difference[before, bias_j] == 0)
    np.testing.assert_allclose(difference[~before, bias_j], 3.0 * normal_sigma(BIAS.point), rtol=1e-12)

    start = datetime(2020, 6, 12, 2, 43, 34)
    hours = np.array([(t - start) / timedelta(hours=1) for t in times])
    assert np.all(difference[hours <= 0, drift_j] == 0)
    np.testing.assert_allclose(
        difference[hours > 0, drift_j], 0.5 * hours[hours > 0] * normal_sigma(DRIFT.point), rtol=1e-9
    )
    # six hours of drift at half a standard deviation an hour
    assert difference[-1, drift_j] == pytest.approx(3.0 * normal_sigma(DRIFT.point))


def test_same_seed_same_day_and_days_differ():
    one = simulate(*MONITORED, period_s=300, seed=11)
    again = simulate(*MONITORED, period_s=300, seed=11)
    other_seed = simulate(*MONITORED, period_s=300, seed=12)
    next_day = simulate("2020-06-12 08:43:34", "2020-06-13 08:43:34", period_s=300, seed=11)

    assert one.times == again.times and len(one.times) == 289
    assert one.times[-1] == datetime(2020, 6, 12, 8, 43, 34)
    np.testing.assert_array_equal(one.values, again.values)
    assert not np.any(one.values == other_seed.values)
    assert not np.any(one.values == next_day.values)


# tag type: (lowest, highest) plausible reading over a week of normal operation
UNIT_RANGES = {"FI": (20, 500), "TI": (20, 250), "PI": (1, 20), "LI": (5, 95), "AI": (0.5, 5)}


def test_values_are_plausible_and_the_sigma_is_right():
    week = simulate("2020-06-01 00:00:00", "2020-06-08 00:00:00", period_s=60, seed=3)
    for j, name in enumerate(POINTS):
        low, high = UNIT_RANGES[name.split(":")[1][:2]]
        column = week.values[:, j]
        assert low < column.min() and column.max() < high, name
        # slow latent variables leave a week with a few hundred independent
        # looks at each, so the spread is known to a few per cent
        assert np.std(column) == pytest.approx(normal_sigma(name), rel=0.15), name


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: simulate(*MONITORED, faults=[Bias("DCS1:XX9999.PV", MONITORED[0], 1.0)]),
         "'DCS1:XX9999.PV' is not a point of the demo plant"),
        (lambda: simulate(MONITORED[1], MONITORED[0]), "the window ends (2020-06-11 08:43:34) before it starts (2020-06-12 08:43:34)"),
        (lambda: simulate(*MONITORED, period_s=0), "period_s must be a positive whole number of seconds, got 0"),
        (lambda: simulate(*MONITORED, period_s=1.5), "period_s must be a positive whole number of seconds, got 1.5"),
        (lambda: normal_sigma("FI1001"), "'FI1001' is not a point of the demo plant"),
    ],
    ids=["unknown fault point", "reversed window", "zero period", "fractional period", "unknown point"],
)
def test_bad_input_is_refused_with_its_reason(call, message):
    with pytest.raises(ValueError) as raised:
        call()
    assert str(raised.value).startswith(message)


# --------------------------------------------------------------------------
# The examples stay runnable

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")


@pytest.mark.parametrize(
    "script, args, expected",
    [
        ("monitor_window.py", [], "  DCS1:TI1003.PV   blamed in 145 samples, first at 2020-06-11 20:43:34"),
        ("historian_round_trip.py", [free_host()], "history matrix: 7 samples x 2 points"),
    ],
)
def test_example_runs(script, args, expected, tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QUORVEL_", "MORVAIN_"))}
    done = subprocess.run(
        [sys.executable, os.path.join(EXAMPLES, script), *args],
        env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert expected in done.stdout.splitlines()
