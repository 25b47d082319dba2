"""Throughput and latency of the stand-in historian under load.

A store of ten points, two days at one sample a minute, is served by
``quorvel-historian serve`` in a process of its own on a loopback address.
Client processes (1, 5 and 50 by default, each a plain ``requests.get`` loop
like quorvel's client) ask for one point's day at five minutes, the
demonstration driver's request (289 ticks), for a few seconds each round.
Each round runs twice: on an idle server, and with stalled connections
present: sockets that sent the start of a request line and headers and then
nothing more, kept at their number for the whole round (one the server
closes is opened again at once).

Printed per round: requests/s over all clients, the latency's p50, p99 and
maximum, and the number of failed requests.  The exit status is 0 when the
targets hold: throughput at every client count up to the machine's cores
is at least 80 % of the best smaller count's, and with the stalled
connections present the p99 latency of a single client stays below 1 s.

    python bench/historian_load.py                     # 1, 5, 50 clients; 0 and 1000 stalled; 5 s a round
    python bench/historian_load.py --clients 1 5 --stalled 0 --seconds 3
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import random
import resource
import selectors
import socket
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime, timedelta
from pathlib import Path

import requests

from quorvel_standins.historian import SAMPLING_PATH
from quorvel_standins.historian_store import load_columns

HOST = "127.0.0.77"
PORT = 9000
POINTS = [f"BENCH:P{j:02d}.PV" for j in range(10)]
WINDOW = ("2020-06-11 08:43:34", "2020-06-12 08:43:34", "300000")
EXTRA = os.environ.get("BENCH_EXTRA", "").split()
STALLED_HEAD = b"GET " + SAMPLING_PATH.encode() + b"?ItemName=X HTTP/1.1\r\nHost: bench\r\n"


def make_store(path: Path) -> None:
    start = datetime(2020, 6, 10, 8, 43, 34)
    times = [start + timedelta(minutes=i) for i in range(2 * 24 * 60 + 1)]
    rng = random.Random(1)
    columns = {name: [rng.gauss(50, 5) for _ in times] for name in POINTS}
    load_columns(path, times, columns)


def client(url: str, seconds: float, start: multiprocessing.Barrier, results) -> None:
    params = dict(ItemName="", StartingTime=WINDOW[0], TerminalTime=WINDOW[1], SamplingPeriod=WINDOW[2])
    headers = {"Content-Type": "application/json;charset=utf-8"}
    latencies, failures = [], 0
    start.wait()
    deadline = time.monotonic() + seconds
    k = os.getpid()
    while time.monotonic() < deadline:
        params["ItemName"] = POINTS[k % len(POINTS)]
        k += 1
        began = time.perf_counter()
        try:
            response = requests.get(url, headers=headers, params=params, timeout=30)
            ok = response.status_code == 200 and response.text.startswith("[[")
        except requests.RequestException:
            ok = False
        if ok:
            latencies.append(time.perf_counter() - began)
        else:
            failures += 1
    results.put((latencies, failures))


class StalledConnections:
    """`count` sockets holding half a request each, reopened when closed."""

    def __init__(self, count: int):
        self.count = count
        self.selector = selectors.DefaultSelector()
        self.reopened = 0
        self.stop = threading.Event()
        for _ in range(count):
            self._open()
        self.thread = threading.Thread(target=self._keep, daemon=True)
        self.thread.start()

    def _open(self) -> None:
        while True:
            try:
                sock = socket.create_connection((HOST, PORT), timeout=5)
                sock.sendall(STALLED_HEAD)
                break
            except OSError:
                time.sleep(0.05)
        sock.setblocking(False)
        self.selector.register(sock, selectors.EVENT_READ)

    def _keep(self) -> None:
        while not self.stop.is_set():
            for key, _ in self.selector.select(timeout=0.2):
                sock = key.fileobj
                try:
                    data = sock.recv(4096)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if data:
                    continue  # an answer (408, say); the close follows
                self.selector.unregister(sock)
                sock.close()
                self.reopened += 1
                self._open()

    def close(self) -> None:
        self.stop.set()
        self.thread.join()
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.selector.close()


def round_of(url: str, clients: int, seconds: float) -> dict:
    results = multiprocessing.Queue()
    start = multiprocessing.Barrier(clients + 1)
    workers = [multiprocessing.Process(target=client, args=(url, seconds, start, results)) for _ in range(clients)]
    for worker in workers:
        worker.start()
    start.wait()
    began = time.perf_counter()
    gathered = [results.get() for _ in workers]
    elapsed = time.perf_counter() - began
    for worker in workers:
        worker.join()
    latencies = sorted(latency for part, _ in gathered for latency in part)
    failures = sum(failed for _, failed in gathered)

    def quantile(q):
        return latencies[min(len(latencies) - 1, int(q * len(latencies)))] if latencies else float("nan")

    return dict(
        rate=len(latencies) / elapsed,
        p50=quantile(0.5),
        p99=quantile(0.99),
        max=latencies[-1] if latencies else float("nan"),
        failures=failures,
    )


def wait_for_server(process: subprocess.Popen) -> None:
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise SystemExit(f"the historian exited with status {process.returncode}")
        try:
            socket.create_connection((HOST, PORT), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise SystemExit("the historian did not start listening within 30 s")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--clients", type=int, nargs="+", default=[1, 5, 50])
    parser.add_argument("--stalled", type=int, nargs="+", default=[0, 1000])
    parser.add_argument("--seconds", type=float, default=5.0)
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    needed = max(args.stalled) + 256
    if soft < needed:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(needed, hard), hard))

    cores = os.cpu_count() or 1
    print(f"{cores} cores; {args.seconds:g} s a round; request: one point, {WINDOW[0]} .. {WINDOW[1]}"
          f" every {WINDOW[2]} ms (289 ticks)")
    failed_targets = []
    with tempfile.TemporaryDirectory() as folder:
        store = Path(folder) / "plant.sqlite"
        make_store(store)
        server = subprocess.Popen(
            [sys.executable, "-m", "quorvel_standins.historian", "serve", str(store), "--host", HOST,
             "--port", str(PORT), *EXTRA],
            stdout=subprocess.DEVNULL,
        )
        try:
            wait_for_server(server)
            url = f"http://{HOST}:{PORT}{SAMPLING_PATH}"
            print(f"{'stalled':>8} {'clients':>8} {'req/s':>8} {'p50 ms':>8} {'p99 ms':>8} {'max ms':>8}"
                  f" {'failed':>7} {'reopened':>9}")
            for stalled_count in args.stalled:
                stalled = StalledConnections(stalled_count) if stalled_count else None
                rates = {}
                try:
                    for clients in args.clients:
                        figures = round_of(url, clients, args.seconds)
                        rates[clients] = figures["rate"]
                        reopened = stalled.reopened if stalled else 0
                        print(f"{stalled_count:>8} {clients:>8} {figures['rate']:>8.1f} {figures['p50'] * 1e3:>8.1f}"
                              f" {figures['p99'] * 1e3:>8.1f} {figures['max'] * 1e3:>8.1f} {figures['failures']:>7}"
                              f" {reopened:>9}", flush=True)
                        if stalled_count and clients == 1 and not figures["p99"] < 1.0:
                            failed_targets.append(f"p99 {figures['p99']:.2f} s with {stalled_count} stalled")
                        smaller = [rates[c] for c in rates if c < clients]
                        if clients <= cores and smaller and figures["rate"] < 0.8 * max(smaller):
                            failed_targets.append(f"{clients} clients: {figures['rate']:.1f} req/s")
                finally:
                    if stalled:
                        stalled.close()
        finally:
            server.terminate()
            server.wait(timeout=30)
    for failure in failed_targets:
        print(f"target missed: {failure}")
    return 1 if failed_targets else 0


if __name__ == "__main__":
    sys.exit(main())
