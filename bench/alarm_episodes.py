"""The alarm tracker fed row by row (the service's way, one row made per
sample) beside the same tracker fed a scored frame at once (feed_frame,
which passes over the quiet stretches): seconds and the ratio, for a year
of samples a minute at several shares of samples above the limit.

Both give the same events (checked here too); tests/test_alarm_episodes.py
holds the proof of that, this script only the cost.
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python"))


def frame_of(n: int, points: int, above: float, seed: int):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    columns = {"phi": rng.random(n), "alarm": rng.random(n) < above, "status": "ok"}
    names = [f"P{j}" for j in range(points)]
    for name in names:
        columns[f"flag:{name}"] = (rng.random(n) < above).astype(np.int64)
        columns[f"contrib:{name}"] = rng.random(n)
    return pd.DataFrame(columns, index=pd.date_range("2020-01-01", periods=n, freq="min", name="time")), names


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--samples", type=int, default=525_600, help="samples of the frame (default: a year a minute)")
    parser.add_argument("--points", type=int, default=20, help="points of the model (default 20)")
    parser.add_argument("--above", type=float, nargs="+", default=[0.01, 0.1, 0.5],
                        help="shares of samples above the limit (default 0.01 0.1 0.5)")
    args = parser.parse_args(argv)

    from quorvel_services.monitoring.alarms import AlarmRule, AlarmTracker, feed_frame, tracker_rows

    print(f"{args.samples} samples of {args.points} points, rule {AlarmRule()}")
    print(f"{'above':>6}  {'episodes':>8}  {'row by row s':>12}  {'frame s':>8}  {'ratio':>6}")
    for share in args.above:
        frame, names = frame_of(args.samples, args.points, share, seed=1)
        started = time.perf_counter()
        by_row = AlarmTracker(AlarmRule(), names).feed(tracker_rows(frame, names))
        row_s = time.perf_counter() - started
        started = time.perf_counter()
        at_once = feed_frame(AlarmTracker(AlarmRule(), names), frame)
        frame_s = time.perf_counter() - started
        assert [e.summary for e in at_once] == [e.summary for e in by_row]
        closed = sum(e.kind == "closed" for e in at_once)
        print(f"{share:>6g}  {closed:>8}  {row_s:>12.2f}  {frame_s:>8.2f}  {row_s / frame_s:>6.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
