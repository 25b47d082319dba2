"""Fetching and storing side by side: a baseline revision of the Python
product against the working tree, in one run.

The baseline's ``python/`` folder is taken from git (``--baseline``, HEAD by
default) into a temporary folder; each side runs in processes of its own
with its own tree first on ``PYTHONPATH`` (the compiled modules are the
installed ones for both). Measured:

1. ``run`` over a month (or ``--span year``) at one sample a minute, ten
   points of the demo plant, from the stand-in historian: wall time and
   peak memory of the whole ``quorvel-monitor run --store --out x.parquet``,
   and in a driver of its own the split into fetch, score, store (upsert),
   CSV and Parquet output. The baseline reads from its own historian (one
   process); the working tree from its historian with 1 and with 4
   processes. The scores of both sides are compared bit for bit (the
   Parquet outputs, and the results stores read back).
2. The historian's requests/s with 1, 5 and 50 client processes, each a
   plain ``requests.get`` loop asking one point's day at one minute
   (1441 rows), for ``--seconds`` a round: baseline (1 process) and working
   tree with 1 and 4 processes.
3. The results store's upsert in µs a row (a new file; the same rows
   again, replacing; the same rows with other values, replacing, as a
   window scored again after a change of model or data), 100 000 rows of 10
   and of 52 points.

    python bench/bench_fetch_store.py                       # month, HEAD as the baseline
    python bench/bench_fetch_store.py --span year --baseline HEAD~3
    python bench/bench_fetch_store.py --only historian --seconds 3
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
HOST_OLD, HOST_NEW1, HOST_NEW4 = "127.0.0.81", "127.0.0.82", "127.0.0.83"
SPAN_START = "2021-01-01 00:00:00"
SPAN_END = {"month": "2021-01-31 00:00:00", "year": "2021-12-31 23:59:00"}


def baseline_tree(rev: str, into: Path) -> Path:
    into.mkdir(parents=True, exist_ok=True)
    archive = subprocess.run(["git", "-C", str(REPO), "archive", rev, "python"], check=True, capture_output=True)
    subprocess.run(["tar", "-x", "-C", str(into)], input=archive.stdout, check=True)
    return into / "python"


def env_for(tree: Path, **extra) -> dict:
    env = dict(os.environ, PYTHONPATH=str(tree), **extra)
    env.pop("QUORVEL_CONFIG", None)
    return env


def python(tree: Path, code: str, *args, **extra) -> dict:
    """Runs `code` in a process of the tree's own; its last line of output is JSON."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], env=env_for(tree, **extra),
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"a bench process failed:\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


MAKE_DATA = """
import contextlib, json, sys
from pathlib import Path
from quorvel_standins import demo, demo_plant
from quorvel_standins.historian_store import load_columns
folder, start, end = Path(sys.argv[1]), sys.argv[2], sys.argv[3]
with contextlib.redirect_stdout(None):
    demo.ensure_plant_data(folder, 2020, False)
    demo.ensure_model(folder)
lead = "2020-12-31 23:00:00"
plant = demo_plant.simulate(lead, end, period_s=60, seed=7)
load_columns(folder / "history.sqlite", plant.times, {n: plant.values[:, j] for j, n in enumerate(demo_plant.POINTS)})
print(json.dumps({"model": demo.MODEL_ID, "version": demo.VERSION, "points": list(demo_plant.POINTS)}))
"""

SPLIT = """
import json, resource, sys, time
import morvain
from quorvel_services import plant_time
from quorvel_services.cli import common
from quorvel_services.monitoring import score_span
from quorvel_services.stores.results_store import ResultsStore
models, model, version, start, end, out = sys.argv[1:7]
started = time.perf_counter()
description = morvain.get_model_by_id_and_version(model, version, path=models)
span = score_span(description, plant_time.parse(start), plant_time.parse(end), 60, None)
scored = time.perf_counter()
ResultsStore(out + ".sqlite").upsert(model, version, span.frame)
stored = time.perf_counter()
common.write_frame(span.frame, out + ".csv")
csv = time.perf_counter()
common.write_frame(span.frame, out + ".parquet")
parquet = time.perf_counter()
print(json.dumps({"fetch": span.fetch_seconds, "score": span.score_seconds, "store": stored - scored,
                  "csv": csv - stored, "parquet": parquet - csv, "total": parquet - started,
                  "rows": len(span.frame), "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""

READ_BACK = """
import json, sys
import numpy as np, pandas as pd
from quorvel_services.stores.results_store import ResultsStore
def bits(frame):
    return {c: (frame[c].to_numpy().view(np.int64) if frame[c].dtype.kind == "f" else frame[c].to_numpy())
            for c in frame.columns}
def same(a, b):
    if list(a.columns) != list(b.columns) or not a.index.equals(b.index):
        return False
    x, y = bits(a), bits(b)
    return all(np.array_equal(x[c], y[c]) for c in x)
old, new, model, version = sys.argv[1:5]
parquet = same(pd.read_parquet(old + ".parquet"), pd.read_parquet(new + ".parquet"))
store = same(ResultsStore(old + ".sqlite").read(model, version), ResultsStore(new + ".sqlite").read(model, version))
csv = open(old + ".csv", "rb").read() == open(new + ".csv", "rb").read()
cli = same(pd.read_parquet(old + ".cli.parquet"), pd.read_parquet(new + ".cli.parquet"))
print(json.dumps({"parquet": parquet, "store": store, "csv": csv, "cli": cli}))
"""

UPSERT = """
import json, os, sys, tempfile, time
import numpy as np, pandas as pd
from quorvel_services.monitoring import result_frame
from quorvel_services.stores.results_store import ResultsStore
out = {}
for points in (10, 52):
    n = 100_000
    rng = np.random.default_rng(points)
    names = [f"P{j:02d}" for j in range(points)]
    index = pd.date_range("2024-01-01", periods=n, freq="min", name="time")
    numbers = {"T2": rng.random(n), "Q": rng.random(n), "phi": rng.random(n), "limit": np.full(n, 3.0),
               "alarm": rng.random(n) > 0.9, "status": ["ok"] * n}
    frame = result_frame(index, numbers, (rng.random((n, points)) > 0.8).astype(np.int64),
                         rng.random((n, points)), names)
    # the same rows scored again with other values (a model or its data changed)
    other = frame.copy()
    changed = ["phi", *(c for c in frame.columns if c.startswith("contrib:"))]
    other[changed] = frame[changed] * 1.5
    store = ResultsStore(os.path.join(tempfile.mkdtemp(), "results.sqlite"))
    store.upsert(1, "v", frame.iloc[:1])
    started = time.perf_counter(); store.upsert(1, "v", frame); first = time.perf_counter() - started
    started = time.perf_counter(); store.upsert(1, "v", frame); again = time.perf_counter() - started
    started = time.perf_counter(); store.upsert(1, "v", other); differ = time.perf_counter() - started
    started = time.perf_counter(); store.read(1, "v"); read = time.perf_counter() - started
    out[points] = {"new": first / n * 1e6, "replace": again / n * 1e6, "changed": differ / n * 1e6,
                   "read": read / n * 1e6}
print(json.dumps(out))
"""

LOAD = """
import json, sys, time
import multiprocessing as mp
import requests
def client(base, seconds, queue):
    params = {"ItemName": "DCS1:TI1003.PV", "StartingTime": "2021-01-10 00:00:00",
              "TerminalTime": "2021-01-11 00:00:00", "SamplingPeriod": "60000"}
    session_free = requests.get  # quorvel's client holds no connection either
    count = failed = 0
    deadline = time.perf_counter() + seconds
    while time.perf_counter() < deadline:
        try:
            answer = session_free(base + "/ulvowebapi/ulvotime/GetSamplingValueArrayFloat", params=params, timeout=30)
            count += answer.status_code == 200
            failed += answer.status_code != 200
        except requests.RequestException:
            failed += 1
    queue.put((count, failed))
base, clients, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
queue = mp.Queue()
workers = [mp.Process(target=client, args=(base, seconds, queue)) for _ in range(clients)]
for w in workers: w.start()
results = [queue.get() for _ in workers]
for w in workers: w.join()
print(json.dumps({"rps": sum(r[0] for r in results) / seconds, "failed": sum(r[1] for r in results)}))
"""


class Historian:
    """quorvel-historian of one tree, serving `store` on host:9000."""

    def __init__(self, tree: Path, store: Path, host: str, processes: int):
        command = [sys.executable, "-m", "quorvel_standins.historian", "serve", str(store), "--host", host]
        if processes > 1:
            command += ["--processes", str(processes)]
        self.process = subprocess.Popen(command, env=env_for(tree), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        line = self.process.stdout.readline()
        if "serving" not in line:
            raise SystemExit(f"the historian did not start: {line}{self.process.stderr.read()}")
        self.host = host

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)
        self.process.stdout.close()
        self.process.stderr.close()


def cli_run(tree: Path, host: str, folder: Path, info: dict, end: str, out: Path) -> dict:
    command = [sys.executable, "-c", "import sys; from quorvel_services.cli import main; sys.exit(main())", "run",
               "--model-id", str(info["model"]), "--version", info["version"], "--start", SPAN_START, "--end", end,
               "--interval", "60", "--out", str(out) + ".cli.parquet", "--store", "--results",
               str(out) + ".cli.sqlite", "--model-store", str(folder / "models.sqlite")]
    started = time.perf_counter()
    process = subprocess.Popen(command, env=env_for(tree, QUORVEL_HISTORIAN_HOST=host), stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - started
    if status != 0:
        raise SystemExit(f"quorvel-monitor run failed: {process.stderr.read()[-2000:]}")
    process.stderr.close()
    return {"wall": wall, "run_peak_mb": usage.ru_maxrss / 1024}


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="bench_fetch_store.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--baseline", default="HEAD", help="git revision of the baseline (default HEAD)")
    parser.add_argument("--span", choices=sorted(SPAN_END), default="month", help="the run's span (default month)")
    parser.add_argument("--seconds", type=float, default=5.0, help="seconds of each historian load round")
    parser.add_argument("--clients", type=int, nargs="+", default=[1, 5, 50], help="client counts (1 5 50)")
    parser.add_argument("--only", choices=["run", "historian", "upsert"], help="one part alone")
    parser.add_argument("--baseline-modules", nargs="+", default=[], metavar="DIR",
                        help="folders of compiled modules (a build's src/quorvel and src/recon) that the baseline runs "
                             "with, ahead of the installed ones, which the working tree runs with")
    args = parser.parse_args(argv)

    work = Path(tempfile.mkdtemp(prefix="bench-fetch-store-"))
    old_tree, new_tree = baseline_tree(args.baseline, work / "baseline"), REPO / "python"
    if args.baseline_modules:
        # PYTHONPATH of the baseline's processes: its modules, then its tree
        old_tree = Path(os.pathsep.join([*map(str, args.baseline_modules), str(old_tree)]))
    end = SPAN_END[args.span]
    print(f"baseline {args.baseline} against the working tree; work folder {work}", flush=True)
    info = python(new_tree, MAKE_DATA, work, SPAN_START, end)
    store = work / "history.sqlite"

    sides = [("baseline", old_tree, HOST_OLD, 1), ("new, 1 process", new_tree, HOST_NEW1, 1),
             ("new, 4 processes", new_tree, HOST_NEW4, 4)]
    historians = {label: Historian(tree, store, host, processes) for label, tree, host, processes in sides}
    try:
        if args.only in (None, "historian"):
            print(f"\nhistorian requests/s, one point's day at one minute (1441 rows), {args.seconds:g} s a round")
            print(f"  {'clients':>8}" + "".join(f"{label:>20}" for label, *_ in sides) + f"{'4 proc / baseline':>20}")
            for clients in args.clients:
                rates = []
                for label, tree, host, _ in sides:
                    rates.append(python(new_tree, LOAD, f"http://{host}:9000", clients, args.seconds))
                shown = "".join(f"{r['rps']:>14.0f}" + (f" ({r['failed']}!)" if r["failed"] else "      ")
                                for r in rates)
                print(f"  {clients:>8}{shown}{rates[2]['rps'] / rates[0]['rps']:>19.2f}x", flush=True)
        if args.only in (None, "run"):
            print(f"\nrun over {SPAN_START} .. {end} every 60 s, {len(info['points'])} points")
            results = {}
            for label, tree, host, _ in sides:
                out = work / label.replace(" ", "_").replace(",", "")
                split = python(tree, SPLIT, work / "models.sqlite", info["model"], info["version"], SPAN_START, end,
                               out, QUORVEL_HISTORIAN_HOST=host)
                split.update(cli_run(tree, host, work, info, end, out))
                results[label] = (split, out)
            print(f"  {'':18}{'run wall':>10}{'peak MB':>9}  |{'fetch':>8}{'score':>8}{'store':>8}{'csv':>8}"
                  f"{'parquet':>8}{'peak MB':>9}")
            for label, (r, _) in results.items():
                print(f"  {label:18}{r['wall']:>9.1f}s{r['run_peak_mb']:>9.0f}  |{r['fetch']:>7.1f}s{r['score']:>7.1f}s"
                      f"{r['store']:>7.1f}s{r['csv']:>7.1f}s{r['parquet']:>7.1f}s{r['peak_mb']:>9.0f}")
            base = results["baseline"][0]
            for label in list(results)[1:]:
                r = results[label][0]
                print(f"  {label}: run {base['wall'] / r['wall']:.2f}x faster, fetch {base['fetch'] / r['fetch']:.2f}x,"
                      f" store {base['store'] / r['store']:.2f}x, csv {base['csv'] / r['csv']:.2f}x")
                same = python(new_tree, READ_BACK, results["baseline"][1], results[label][1], info["model"],
                               info["version"])
                print(f"    bit-equal to the baseline: {same}")
                if not all(same.values()):
                    return 1
    finally:
        for historian in historians.values():
            historian.stop()
    if args.only in (None, "upsert"):
        print("\nresults-store upsert, µs a row (100 000 rows)")
        old, new = python(old_tree, UPSERT), python(new_tree, UPSERT)
        print(f"  {'points':>6}{'':>4}{'new file':>10}{'replace':>10}{'changed':>10}{'read':>10}")
        for points in old:
            for label, side in (("baseline", old), ("new", new)):
                r = side[points]
                print(f"  {points:>6} {label:>9}{r['new']:>9.1f}{r['replace']:>10.1f}{r['changed']:>10.1f}"
                      f"{r['read']:>10.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
