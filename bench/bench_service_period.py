"""The service's period time side by side: a baseline revision against the
working tree, in one run.

Each side runs in a process of its own with its own ``python/`` tree first
on ``PYTHONPATH`` (the baseline's taken from git, ``--baseline``, 6aca3d1 by
default; the compiled modules are the installed ones for both) and reads
from a stand-in historian of its own tree (one process) over the demo
plant. The service is configured with 1, 10 and 100 models (copies of the
demo model under their own ids; ten points, a sample a minute, a period of
five minutes); after a first run that catches every model up by an hour,
each of ``--periods`` periods is timed as one ``Scheduler.run_due`` of all
the models (five samples each). Shown: the median period, and of it the
time inside the backend's ``score`` (fetching and scoring) and the rest
(the model lookup, the store's reads and writes). The results stored by
the two sides are compared number for number.

    python bench/bench_service_period.py
    python bench/bench_service_period.py --baseline HEAD --models 1 10 --periods 3
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_fetch_store import REPO, Historian, baseline_tree, python  # noqa: E402

HOST_OLD, HOST_NEW = "127.0.0.91", "127.0.0.92"

MAKE_DATA = """
import contextlib, json, sys
from pathlib import Path
from quorvel_standins import demo
folder = Path(sys.argv[1])
with contextlib.redirect_stdout(None):
    demo.ensure_plant_data(folder, 2020, False)
    demo.ensure_model(folder)
print(json.dumps({"ok": True}))
"""

PERIODS = """
import hashlib, json, logging, statistics, sys, time
from datetime import datetime, timedelta
from pathlib import Path
import morvain
from quorvel_standins import demo
from quorvel_services.service.clock import ManualClock
from quorvel_services.service.config import parse_config
from quorvel_services.service.runner import Service

logging.disable(logging.CRITICAL)
folder, work, host = Path(sys.argv[1]), Path(sys.argv[2]), sys.argv[4]
count, periods = int(sys.argv[3]), int(sys.argv[5])
work.mkdir(parents=True, exist_ok=True)
models = work / "models.sqlite"
description = morvain.show(demo.MODEL_ID, demo.VERSION, path=folder / demo.MODEL_STORE).description
ids = [10000 + i for i in range(count)]
for model_id in ids:
    morvain.save(model_id, demo.VERSION, description, replace=True, path=models)
raw = {
    "service": {"host": "127.0.0.1", "port": 0},
    "historian": {"host": host, "timeout": 30},
    "stores": {"models": str(models), "results": str(work / "results.sqlite")},
    "models": [{"id": model_id, "version": demo.VERSION, "period": 300, "interval": 60, "window": 3600,
                "start": "2020-06-11 09:00:00"} for model_id in ids],
}
start = datetime(2020, 6, 11, 10, 0)
svc = Service(parse_config(raw, base=folder), clock=ManualClock(start))
backend, scored = svc.backend, [0.0]
score = backend.score

def timed(*args, **kwargs):
    began = time.perf_counter()
    try:
        return score(*args, **kwargs)
    finally:
        scored[0] += time.perf_counter() - began

backend.score = timed
svc.scheduler.run_due(start)  # the catch-up of the first hour
walls, scores = [], []
for k in range(1, periods + 1):
    scored[0] = 0.0
    began = time.perf_counter()
    svc.scheduler.run_due(start + timedelta(seconds=300 * k))
    walls.append(time.perf_counter() - began)
    scores.append(scored[0])
states = {s.state for s in svc.scheduler.status.values()}
frame = backend.read(ids[-1], demo.VERSION, None, None)
numbers = frame[["T2", "Q", "phi", "limit"]].to_numpy(dtype=float).tobytes()
flags = frame[[c for c in frame.columns if c.startswith("flag:")]].to_numpy(dtype="int64").tobytes()
digest = hashlib.sha256(numbers + flags + "".join(map(str, frame.index)).encode()).hexdigest()
print(json.dumps({"wall": statistics.median(walls), "score": statistics.median(scores), "states": sorted(states),
                  "rows": len(frame), "digest": digest}))
"""


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="bench_service_period.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--baseline", default="6aca3d1", help="git revision of the baseline (default 6aca3d1)")
    parser.add_argument("--models", type=int, nargs="+", default=[1, 10, 100], help="model counts (1 10 100)")
    parser.add_argument("--periods", type=int, default=5, help="periods timed per count (default 5)")
    parser.add_argument("--baseline-modules", nargs="+", default=[], metavar="DIR",
                        help="folders of compiled modules (a build's src/quorvel and src/recon) that the baseline runs "
                             "with, ahead of the installed ones, which the working tree runs with")
    parser.add_argument("--processes", type=int, default=1,
                        help="serving processes of the working tree's historian (default 1; the baseline's has one)")
    args = parser.parse_args(argv)

    work = Path(tempfile.mkdtemp(prefix="bench-service-period-"))
    old_tree, new_tree = baseline_tree(args.baseline, work / "baseline"), REPO / "python"
    if args.baseline_modules:
        # PYTHONPATH of the baseline's processes: its modules, then its tree
        old_tree = Path(os.pathsep.join([*map(str, args.baseline_modules), str(old_tree)]))
    print(f"baseline {args.baseline} against the working tree (its historian on {args.processes} processes); "
          f"work folder {work}", flush=True)
    python(new_tree, MAKE_DATA, work)
    sides = [("baseline", old_tree, HOST_OLD), ("new", new_tree, HOST_NEW)]
    historians = {label: Historian(tree, work / "plant.sqlite", host, args.processes if label == "new" else 1)
                  for label, tree, host in sides}
    try:
        print(f"\nservice period (median of {args.periods}), seconds: wall = score (fetch + scoring) + rest")
        print(f"  {'models':>7}  {'baseline wall':>13}{'score':>8}{'rest':>8}  |{'new wall':>9}{'score':>8}"
              f"{'rest':>8}  |{'wall':>7}{'rest':>7}  same")
        for count in args.models:
            got = {}
            for label, tree, host in sides:
                got[label] = python(tree, PERIODS, work, work / f"{label}-{count}", count, host, args.periods)
            old, new = got["baseline"], got["new"]
            for label, r in got.items():
                if r["states"] != ["ok"]:
                    raise SystemExit(f"{label} with {count} models ended in the states {r['states']}")
            rest_old, rest_new = old["wall"] - old["score"], new["wall"] - new["score"]
            same = "yes" if old["digest"] == new["digest"] and old["rows"] == new["rows"] else "NO"
            print(f"  {count:>7}  {old['wall']:>12.3f}s{old['score']:>7.3f}s{rest_old:>7.3f}s  |"
                  f"{new['wall']:>8.3f}s{new['score']:>7.3f}s{rest_new:>7.3f}s  |"
                  f"{old['wall'] / new['wall']:>6.2f}x{rest_old / rest_new:>6.2f}x  {same}", flush=True)
    finally:
        for historian in historians.values():
            historian.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
