"""`quorvel-demo --serve`: the demo plant, its model and historian with the
service on top, in a subprocess as a newcomer runs it; its simulated clock
runs fast enough here that the bias fault turns into an alarm in seconds."""

import os
import shutil
import signal
import subprocess
import sysconfig
import time

import requests

from helpers import free_host
from service_helpers import BIAS_POINT, MODEL_ID


def test_demo_serve_shows_the_bias_as_an_alarm_and_stops_on_sigterm(tmp_path):
    script = shutil.which("quorvel-demo", path=sysconfig.get_path("scripts")) or shutil.which("quorvel-demo")
    assert script
    historian_host = free_host()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QUORVEL_", "MORVAIN_"))}
    process = subprocess.Popen(
        [script, "--serve", "--workdir", str(tmp_path / "demo"), "--historian-host", historian_host,
         "--dashboard-host", "127.0.0.1", "--dashboard-port", "0", "--speed", "600"],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        lines = []
        while not lines or "dashboard and API at" not in lines[-1]:
            line = process.stdout.readline()
            assert line, process.stderr.read()
            lines.append(line)
        url = lines[-1].split(" at ")[1].split()[0].rstrip("/")
        deadline = time.monotonic() + 120
        while True:
            alarms = requests.get(f"{url}/api/alarms", params={"model": MODEL_ID}, timeout=10).json()["alarms"]
            bias = [a for a in alarms if a["start"] >= "2020-06-11 20:43:34"]
            if bias:
                break
            assert time.monotonic() < deadline and process.poll() is None
            time.sleep(0.2)
        assert bias[0]["top_points"][0]["point"] == BIAS_POINT
        process.send_signal(signal.SIGTERM)
        out, err = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 0, err
    assert "quorvel-monitor: stopped" in out and f"historian on {historian_host}:9000 stopped" in out
    assert "the morning is scored at once" in "".join(lines)
