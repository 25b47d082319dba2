"""Replay: `quorvel-monitor serve --replay START` runs the service over past
history on a simulated clock, so that a history of one's own, as it is (no
date shifting), gives the service's alarms, gaps and page; the clock moves
only while the scheduler waits, and stands still at the replay's end."""

import math
import os
import shutil
import signal
import subprocess
import sysconfig
import threading
import time
from datetime import datetime, timedelta

import morvain
import pandas as pd
import pytest
import requests

from quorvel_standins import demo_plant
from quorvel_services.errors import InputError
from quorvel_services.monitoring import score_span
from quorvel_services.monitoring.alarms import alarm_episodes
from quorvel_services.service.clock import ClockWatch, SimulatedClock
from quorvel_services.service.config import parse_config
from quorvel_services.service.runner import replay

P = demo_plant.POINTS
MODEL = ("81", "v1")
START, END = datetime(2020, 1, 2, 0, 0), datetime(2020, 1, 2, 3, 59)
BIAS = demo_plant.Bias(P[5], "2020-01-02 02:00:00", 3.0)


@pytest.mark.parametrize("speed", [math.inf, 1e9])
def test_the_simulated_clock_moves_by_the_waits_alone_and_stands_still_at_its_end(speed):
    start = datetime(2020, 1, 2)
    clock = SimulatedClock(start, speed, end=start + timedelta(minutes=12))
    watch, stop = ClockWatch(clock, 7200), threading.Event()
    seen = [watch.now()]
    for _ in range(3):
        assert not clock.wait(stop, 300)
        seen.append(watch.now())
    assert seen == [start + timedelta(minutes=m) for m in (0, 5, 10, 12)]
    assert watch.doubt is None and clock.now() == clock.now()  # no wait, no time passing
    stop.set()
    assert clock.wait(stop, 300) and clock.now() == start + timedelta(minutes=12)


@pytest.mark.parametrize("speed", [0, -1, float("nan")])
def test_a_clock_that_does_not_move_forward_is_refused(speed):
    with pytest.raises(InputError, match="speed"):
        SimulatedClock(START, speed)


@pytest.fixture(scope="module")
def plant(tmp_path_factory):
    """A model of the demo plant and four hours of its history with a bias, as a CSV file of one's own."""
    folder = tmp_path_factory.mktemp("replay")
    normal = demo_plant.simulate("2020-01-01 00:00:00", "2020-01-01 23:59:00")
    morvain.save(*MODEL, morvain.train(normal.values, P), path=folder / "models.sqlite")
    day = demo_plant.simulate(START, END, faults=[BIAS])
    history = pd.DataFrame(day.columns(), index=pd.DatetimeIndex(day.times, name="time"))
    history.to_csv(folder / "history.csv", date_format="%Y-%m-%d %H:%M:%S")
    return folder


def _command() -> list:
    script = shutil.which("quorvel-monitor", path=sysconfig.get_path("scripts")) or shutil.which("quorvel-monitor")
    assert script, "quorvel-monitor is not installed beside this Python"
    return [script]


def _config_text(plant, results) -> str:
    return "\n".join([
        "[service]", 'host = "127.0.0.1"', "port = 0",
        "[history]", f"source = {str(plant / 'history.csv')!r}",
        "[stores]", f"models = {str(plant / 'models.sqlite')!r}", f"results = {str(results)!r}",
        "[[models]]", f"id = {MODEL[0]}", f'version = "{MODEL[1]}"', "period = 300", "interval = 60", "",
    ])


def test_a_replay_of_a_csv_history_gives_the_alarms_it_holds(plant, tmp_path):
    config = tmp_path / "service.toml"
    config.write_text(_config_text(plant, tmp_path / "results.sqlite"))
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QUORVEL_", "MORVAIN_"))}
    process = subprocess.Popen(
        _command() + ["serve", "--config", str(config), "--replay", f"{START:%Y-%m-%d %H:%M:%S}",
                   "--until", f"{END:%Y-%m-%d %H:%M:%S}", "--speed", "max"],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=plant,
    )
    try:
        lines = []
        while not lines or "dashboard and API at" not in lines[-1]:
            line = process.stdout.readline()
            assert line, process.stderr.read()
            lines.append(line)
        url = lines[-1].split(" at ")[1].split()[0].rstrip("/")
        # a guard against a hang, not a speed test: a loaded machine is slow
        deadline = time.monotonic() + 600
        while True:
            overview = requests.get(f"{url}/api/models", timeout=10).json()
            if overview["models"][0]["last_scored"] == f"{END:%Y-%m-%d %H:%M:%S}":
                break
            assert time.monotonic() < deadline and process.poll() is None, overview
            time.sleep(0.1)
        served = requests.get(f"{url}/api/alarms", params={"model": MODEL[0]}, timeout=10).json()["alarms"]
        gaps = requests.get(f"{url}/api/gaps", timeout=10).json()["gaps"]
        results = requests.get(f"{url}/api/results", params={"model": MODEL[0]}, timeout=10).json()
        process.send_signal(signal.SIGTERM)
        out, err = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 0, err
    assert f"replaying {START:%Y-%m-%d %H:%M:%S} .. {END:%Y-%m-%d %H:%M:%S}" in lines[0]
    assert "the clock has reached" in err and overview["now"] == f"{END:%Y-%m-%d %H:%M:%S}"

    # every sample of the history from the replay's start, once, and no gap
    assert results["time"][0] == f"{START:%Y-%m-%d %H:%M:%S}" and len(results["time"]) == 240
    assert gaps == []
    # the alarms are the episodes the same samples hold under the service's rule
    description = morvain.show(*MODEL, path=plant / "models.sqlite").description
    scored = score_span(description, START, END, 60, str(plant / "history.csv")).frame
    rule = parse_config({"models": [{"id": 1, "period": 300, "interval": 60}]}, base=plant).models[0].alarm
    episodes = alarm_episodes(scored, rule)
    keys = ("start", "raised", "end", "closed", "samples", "peak_phi", "top_points")
    assert episodes and [{k: a[k] for k in keys} for a in reversed(served)] == [{k: e[k] for k in keys}
                                                                                   for e in episodes]
    assert any(a["start"] >= "2020-01-02 02:00:00" and a["top_points"][0]["point"] == BIAS.point for a in served)


def _parsed(plant, results):
    raw = {"service": {"host": "127.0.0.1", "port": 0}, "history": {"source": "history.csv"},
           "stores": {"models": "models.sqlite", "results": str(results)},
           "models": [{"id": MODEL[0], "version": MODEL[1], "period": 300, "interval": 60}]}
    return parse_config(raw, base=plant)


@pytest.mark.parametrize(
    "start, until, match",
    [
        (datetime(2999, 1, 1), None, "start 2999-01-01 00:00:00 is in the future"),
        (START, datetime(2999, 1, 1), "end 2999-01-01 00:00:00 is in the future"),
        (END, START, "before its start"),
    ],
)
def test_a_replay_covers_the_past(plant, tmp_path, start, until, match):
    with pytest.raises(InputError, match=match):
        replay(_parsed(plant, tmp_path / "results.sqlite"), start, until=until, announce=lambda line: None)


def test_a_replay_into_results_stored_beyond_its_start_is_refused(plant, tmp_path):
    from quorvel_services.service.service_store import ServiceStore

    results = tmp_path / "results.sqlite"
    ServiceStore(results).record_scored(MODEL[0], MODEL[1], END, {}, [], None, END, 60)
    with pytest.raises(InputError, match=f"up to {END:%Y-%m-%d %H:%M:%S}, after the replay's start"):
        replay(_parsed(plant, results), START, until=END, announce=lambda line: None)


@pytest.mark.parametrize("arguments, message", [
    (["--speed", "0", "--replay", "2020-01-02 00:00:00"], "--speed must be a positive number or 'max'"),
    (["--replay", "2020-01-02"], '--replay must be a time "YYYY-MM-DD HH:MM:SS"'),
    (["--until", "2020-01-02 00:00:00"], "--until and --speed go with --replay START"),
])
def test_the_command_line_says_what_is_wrong_with_a_replay(plant, tmp_path, arguments, message):
    config = tmp_path / "service.toml"
    config.write_text(_config_text(plant, tmp_path / "results.sqlite"))
    done = subprocess.run(_command() + ["serve", "--config", str(config)] + arguments,
                          capture_output=True, text=True, cwd=plant, timeout=60)
    assert done.returncode in (1, 2) and message in done.stderr
    assert len(done.stderr.strip().splitlines()) == 1
