"""The service's web server under stalled connections, at a low open-file limit.

`quorvel-monitor serve` runs over the demo plant (its stand-in historian in
this process, on a loopback address) in a child process whose open-file
limit is set to --nofile (1024 by default, soft and hard: what systemd
gives a service unless told otherwise, and which the service cannot raise).
Its clock is the demo's simulated one, --speed times real time, so a
five-minute period passes every few seconds.

Each round opens --stalled connections to the service and keeps them at
their number (one the server closes is opened again at once): every other
one has sent the start of a request line, the rest nothing at all. While
they stand, one client asks for the page (GET /) and the overview
(GET /api/models) twice a second. Printed per round: the latency of those
requests (p50, p99, max), the failed ones, how far the newest scored
sample lags behind the service's clock at the worst (on time: at most one
period and one interval), and how long SIGTERM takes to end the process
with the connections still open.

The exit status is 0 when the targets hold in every round: no failed
request and every answer within 1 s, scoring on time, and the stop within
5 s.

    python bench/service_stalled_connections.py                  # 0, 1500 and 5000 stalled, 20 s a round
    python bench/service_stalled_connections.py --stalled 1500 --seconds 10
    python bench/service_stalled_connections.py --plain       # waitress's own accepting, for comparison
"""

from __future__ import annotations

import argparse
import contextlib
import errno
import json
import os
import random
import resource
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime
from pathlib import Path

import requests

SERVICE_HOST = "127.0.0.1"

# the service in the child: the demo's configuration on the demo's simulated clock
CHILD = r"""
import sys
from quorvel_services.service.clock import SimulatedClock
from quorvel_services.service.config import load_config
from quorvel_services.service.runner import serve
from quorvel_standins import demo
if sys.argv[3] == "plain":  # waitress's own accepting, for comparison: stop at the limit, queue the rest
    from waitress.server import TcpWSGIServer
    from quorvel_services.service import runner
    runner._RoomMakingServer.readable = TcpWSGIServer.readable
    runner._RoomMakingServer.handle_accept = TcpWSGIServer.handle_accept
start = demo.parse_timestamp(demo.SERVE_CLOCK_START)
end = demo.parse_timestamp(demo.WINDOW.split(",")[1])
sys.exit(serve(load_config(sys.argv[1]), clock=SimulatedClock(start, float(sys.argv[2]), end=end),
               announce=lambda line: print(line, flush=True)))
"""


def percentile(values: list, q: float) -> float:
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


class Stalled:
    """`count` connections to the port kept open, reopened when the server
    closes one; non-blocking, so a full accept queue stalls nothing here."""

    def __init__(self, port: int, count: int):
        self.port, self.count = port, count
        self.selector = selectors.DefaultSelector()
        self.stop = threading.Event()
        self.reopened = 0
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _open(self, k: int) -> None:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        code = sock.connect_ex((SERVICE_HOST, self.port))
        if code not in (0, errno.EINPROGRESS):
            sock.close()
            return
        self.selector.register(sock, selectors.EVENT_WRITE, [k % 2 == 1, False])

    def _run(self) -> None:
        for k in range(self.count):
            self._open(k)
        while not self.stop.is_set():
            for key, events in self.selector.select(0.2):
                sock, (sends, connected) = key.fileobj, key.data
                if not connected and events & selectors.EVENT_WRITE:
                    if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                        self._replace(sock)
                        continue
                    if sends:
                        with contextlib.suppress(OSError):
                            sock.send(b"GET /api/mod")
                    self.selector.modify(sock, selectors.EVENT_READ, [sends, True])
                elif events & selectors.EVENT_READ:
                    try:
                        data = sock.recv(4096)
                    except OSError:
                        data = b""
                    if not data:  # closed by the server: stand in for it
                        self._replace(sock)

    def _replace(self, sock) -> None:
        self.selector.unregister(sock)
        sock.close()
        self.reopened += 1
        if not self.stop.is_set():
            self._open(1)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.selector.close()


def start_service(config: Path, speed: float, nofile: int, plain: bool) -> tuple:
    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

    process = subprocess.Popen(
        [sys.executable, "-c", CHILD, str(config), str(speed), "plain" if plain else "service"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=limit,
    )
    line = process.stdout.readline()
    if "dashboard and API at http://" not in line:
        process.kill()
        raise SystemExit(f"the service did not start: {line}{process.communicate()[1]}")
    return process, line.split(" at ")[1].split()[0].rstrip("/")


def measure(url: str, seconds: float, period_s: int, interval_s: int) -> dict:
    latencies, failures, lags = [], [], []
    session = requests.Session()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for path in ("/", "/api/models"):
            started = time.monotonic()
            try:
                reply = session.get(url + path, timeout=5)
                reply.raise_for_status()
            except requests.RequestException as exc:
                failures.append(f"{path}: {type(exc).__name__}")
                session = requests.Session()
                continue
            latencies.append(time.monotonic() - started)
            if path == "/api/models":
                body = reply.json()
                scored = body["models"][0]["last_scored"]
                if scored:
                    now = datetime.fromisoformat(body["now"])
                    lags.append((now - datetime.fromisoformat(scored)).total_seconds())
        time.sleep(0.5)
    # the first answers may come before the catch-up of the morning is done
    settled = lags[len(lags) // 4:]
    return {
        "latencies": latencies,
        "failures": failures,
        "worst_lag": max(settled) if settled else float("inf"),
        "on_time": bool(settled) and max(settled) <= period_s + interval_s,
    }


def stop_time(process) -> tuple:
    started = time.monotonic()
    process.send_signal(signal.SIGTERM)
    try:
        out, err = process.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        return float("inf"), err
    return time.monotonic() - started, err


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--stalled", type=int, nargs="+", default=[0, 1500, 5000], help="stalled connections per round")
    parser.add_argument("--seconds", type=float, default=20.0, help="length of a round")
    parser.add_argument("--nofile", type=int, default=1024, help="the service's open-file limit (soft and hard)")
    parser.add_argument("--speed", type=float, default=30.0, help="how much faster than real time the clock runs")
    parser.add_argument("--plain", action="store_true",
                        help="waitress's own accepting (stop at the connection limit), for comparison")
    parser.add_argument("--workdir", type=Path, default=Path(tempfile.gettempdir()) / "quorvel-bench-service",
                        help="where the demo plant is kept between runs")
    args = parser.parse_args(argv)

    from quorvel_standins import demo
    from quorvel_standins.historian import running_historian

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = max(args.stalled) + 1024
    if hard != resource.RLIM_INFINITY and hard < wanted:
        raise SystemExit(f"the open-file hard limit is {hard}; {wanted} are needed here")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))

    workdir = args.workdir
    workdir.mkdir(parents=True, exist_ok=True)
    with contextlib.redirect_stdout(None):
        demo.ensure_plant_data(workdir, 2020, False)
        demo.ensure_model(workdir)
    historian_host = f"127.{random.randrange(20, 250)}.{random.randrange(256)}.{random.randrange(1, 255)}"
    ok = True
    print(f"service at an open-file limit of {args.nofile}, clock {args.speed:g}x, {args.seconds:g} s a round"
          + (", waitress's own accepting" if args.plain else ""))
    print(f"{'stalled':>8} {'requests':>8} {'p50 ms':>8} {'p99 ms':>8} {'max ms':>8} {'failed':>6}"
          f" {'reopened':>8} {'worst lag s':>11} {'on time':>7} {'stop s':>7}")
    with running_historian(workdir / demo.PLANT_STORE, historian_host, 9000):
        for count in args.stalled:
            for stale in ("results.sqlite", "results.sqlite-wal", "results.sqlite-shm"):
                (workdir / stale).unlink(missing_ok=True)
            config = workdir / "service.toml"
            config.write_text(demo.service_config_text(workdir, historian_host, SERVICE_HOST, 0), encoding="utf-8")
            process, url = start_service(config, args.speed, args.nofile, args.plain)
            port = int(url.rsplit(":", 1)[1])
            try:
                with Stalled(port, count) as stalled:
                    time.sleep(min(2.0, args.seconds / 4))  # let them all reach the server
                    figures = measure(url, args.seconds, demo.SERVE_PERIOD_S, demo.SERVE_INTERVAL_S)
                    stop_s, err = stop_time(process)
                    reopened = stalled.reopened
            finally:
                if process.poll() is None:
                    process.kill()
                    process.communicate()
            lat = figures["latencies"]
            held = (not figures["failures"] and lat and max(lat) < 1.0 and figures["on_time"] and stop_s < 5.0
                    and process.returncode == 0)
            ok = ok and bool(held)
            print(f"{count:>8} {len(lat):>8} {1000 * percentile(lat, 0.5):>8.1f} {1000 * percentile(lat, 0.99):>8.1f}"
                  f" {1000 * max(lat, default=float('nan')):>8.1f} {len(figures['failures']):>6} {reopened:>8}"
                  f" {figures['worst_lag']:>11.0f} {'yes' if figures['on_time'] else 'NO':>7} {stop_s:>7.2f}")
            if figures["failures"]:
                print(f"         failures: {', '.join(sorted(set(figures['failures'])))}")
            problems = [line for line in err.splitlines() if "Traceback" in line or "unable to open" in line]
            if problems or process.returncode != 0:
                print(f"         service exit {process.returncode}; {len(problems)} traceback lines in its log")
                print("         " + "\n         ".join(err.splitlines()[-5:]))
    print("targets held" if ok else "targets NOT held")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
