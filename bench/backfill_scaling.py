"""Throughput of quorvel-monitor backfill for 1, 2, 4 and 8 workers.

One job set (many models, many windows) is backfilled from each source:

- **files**: a history directory with one Parquet file of the plant's
  points (row groups of a day), read by every worker on its own;
- **historian**: the stand-in historian (`quorvel-historian serve`, its own
  process) on a loopback address, port 9000, asked one point and window
  per request through `quorvel.get_history_value`.

For each worker count a LocalCluster of single-threaded worker processes
(the one the command starts) is started and warmed up (its workers import
quorvel, pandas and pyarrow) before the clock starts, and the backfill is
run against it with `run_backfill(scheduler=cluster)`, into a fresh output
directory. Printed per run: samples per second (rows written over wall
time), the speed-up over one worker, the workers' busy time split between
fetching, scoring and writing, how busy the workers were (their busy
seconds over workers x wall time; the rest is waiting on the scheduler and
the driver between windows), and the busy milliseconds per window (which
grow when the workers compete for cores or for the historian).

    python bench/backfill_scaling.py                 # 16 models x 60 days x 1 day windows, about 4 minutes
    python bench/backfill_scaling.py --quick         # 8 models x 10 days, under a minute
    python bench/backfill_scaling.py --workers 1 2 4 8 12 --source files

Needs the package installed (`python -m pip install .`) and port 9000 free
on the historian's address (default 127.0.0.133, `--historian-host`).
"""

from __future__ import annotations

import argparse
import contextlib
import datetime as dt
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pandas as pd

import morvain
from quorvel_standins import demo_plant
from quorvel_services.backfill import read_jobs, run_backfill
from quorvel_services.backfill.run import local_cluster
from quorvel_standins.historian_store import load_columns

START = dt.datetime(2021, 1, 1)
INTERVAL = 60


def _warm() -> None:
    import pyarrow.parquet  # noqa: F401

    import quorvel  # noqa: F401
    import quorvel_services.backfill.task  # noqa: F401
    import quorvel_services.monitoring  # noqa: F401


def build(folder: Path, models: int, days: int) -> dict:
    """Models, the history (historian store and Parquet directory) and the job file."""
    normal = demo_plant.simulate(START - dt.timedelta(days=1), START - dt.timedelta(minutes=1))
    record = morvain.train(normal.values, demo_plant.POINTS)
    store = folder / "models.sqlite"
    for number in range(models):
        morvain.save(1000 + number, "v1", record, path=store)
    end = START + dt.timedelta(days=days) - dt.timedelta(seconds=INTERVAL)
    history = demo_plant.simulate(START, end)
    load_columns(folder / "history.sqlite", history.times, history.columns())
    files = folder / "history"
    files.mkdir()
    frame = pd.DataFrame(history.values, columns=demo_plant.POINTS)
    frame.insert(0, "time", pd.DatetimeIndex(history.times))
    frame.to_parquet(files / "plant.parquet", row_group_size=86_400 // INTERVAL)
    jobs = folder / "jobs.csv"
    jobs.write_text("model_id,version\n" + "".join(f"{1000 + n},v1\n" for n in range(models)))
    return {"store": store, "files": files, "jobs": jobs, "end": end, "samples": len(history.times)}


@contextlib.contextmanager
def historian(store: Path, host: str):
    process = subprocess.Popen(
        [str(Path(sys.executable).with_name("quorvel-historian")), "serve", str(store), "--host", host],
        stdout=subprocess.DEVNULL,
    )
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection((host, 9000), timeout=1).close()
                break
            except OSError:
                if process.poll() is not None or time.monotonic() > deadline:
                    raise SystemExit(f"the historian did not start on {host}:9000")
                time.sleep(0.1)
        yield
    finally:
        process.terminate()
        process.wait(timeout=30)


def one_run(built: dict, folder: Path, source: str, workers: int, window: int):
    from distributed import Client

    jobs = read_jobs(built["jobs"], start=START, end=built["end"], interval=INTERVAL)
    out = folder / f"out-{source}-{workers}"
    shutil.rmtree(out, ignore_errors=True)
    with local_cluster(workers) as cluster:
        with Client(cluster, set_as_default=False) as client:
            client.run(_warm)
        result = run_backfill(
            jobs,
            out,
            window_seconds=window,
            source="historian" if source == "historian" else str(built["files"]),
            scheduler=cluster,
            store=built["store"],
        )
    if not result.complete:
        raise SystemExit(f"{source}, {workers} workers: {result.tally.failed} windows failed: {result.failures[:1]}")
    shutil.rmtree(out, ignore_errors=True)
    return result.tally


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--models", type=int, default=16)
    parser.add_argument("--days", type=int, default=60)
    parser.add_argument("--window", type=int, default=86_400, help="seconds per window (default a day)")
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--source", choices=["files", "historian", "both"], default="both")
    parser.add_argument("--historian-host", default="127.0.0.133")
    parser.add_argument("--quick", action="store_true", help="8 models x 10 days")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    args = parser.parse_args(argv)
    if args.quick:
        args.models, args.days = 8, 10
    os.environ["QUORVEL_HISTORIAN_HOST"] = args.historian_host
    folder = Path(tempfile.mkdtemp(prefix="backfill-bench-"))
    try:
        built = build(folder, args.models, args.days)
        windows = args.models * -(-built["samples"] * INTERVAL // args.window)
        print(
            f"{args.models} models x {args.days} days every {INTERVAL} s = {args.models * built['samples']:,} samples"
            f" in {windows} windows of {args.window} s; {os.cpu_count()} cores,"
            f" load average {os.getloadavg()[0]:.1f} before the runs"
        )
        sources = ["files", "historian"] if args.source == "both" else [args.source]
        for source in sources:
            print(f"\nsource: {source}")
            print("workers  seconds  samples/s  speed-up  fetch %  score %  write %  busy %  ms/window")
            context = historian(folder / "history.sqlite", args.historian_host) if source == "historian" else contextlib.nullcontext()
            with context:
                base = None
                for workers in args.workers:
                    tally = one_run(built, folder, source, workers, args.window)
                    rate = tally.rate
                    base = base or rate / workers
                    busy = tally.fetch_seconds + tally.score_seconds + tally.write_seconds
                    print(
                        f"{workers:7d}  {tally.elapsed:7.1f}  {rate:9,.0f}  {rate / base:8.2f}"
                        f"  {100 * tally.fetch_seconds / busy:7.0f}  {100 * tally.score_seconds / busy:7.0f}"
                        f"  {100 * tally.write_seconds / busy:7.0f}  {100 * busy / (workers * tally.elapsed):6.0f}"
                        f"  {1000 * busy / tally.done:9.1f}",
                        flush=True,
                    )
    finally:
        if args.keep:
            print(f"scratch folder kept: {folder}")
        else:
            shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
