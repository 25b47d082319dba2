"""Missing values on the Tennessee Eastman benchmark: false alarms and
detection when cells are missing, against the complete data.

Trains on d00.dat (complete, and with 10 % of its cells missing at random),
then scores d00_te.dat and the 21 fault runs through the monitoring road
(`score_window`) with 5 %, 10 % and 20 % of the cells missing at random, and
with one point missing for the whole run (each of the points in turn, on
the normal run). A sample past the share that is estimated stays "missing"
and counts as not above the limit.

    python bench/tep_missing.py [--data DIR] [--seed S]

Figures: per-sample false alarms on d00_te (all rows normal), and mean
detection over the 21 faults (share of the rows from the onset above the
limit).
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import warnings

import numpy as np
import pandas as pd

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from _tep_data import DEFAULT_DATA, NAMES, ONSET, load  # noqa: E402


def above(record, data) -> np.ndarray:
    from quorvel_services.monitoring import score_window

    times = pd.date_range("2000-01-01", periods=len(data), freq="3min")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        frame = score_window(record, pd.DataFrame(data, columns=NAMES, index=times))
    return frame["alarm"].to_numpy(dtype=bool), frame["status"].to_numpy()


def holed(data, share, rng):
    out = data.copy()
    out[rng.random(out.shape) < share] = np.nan
    return out


def figures(record, runs, share, rng):
    normal, _ = above(record, holed(runs[0], share, rng))
    detection = [above(record, holed(runs[k], share, rng))[0][ONSET:].mean() for k in range(1, 22)]
    return 100 * normal.mean(), 100 * float(np.mean(detection))


def main(argv=None) -> int:
    import morvain

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", type=pathlib.Path, default=DEFAULT_DATA)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)
    rng = np.random.default_rng(args.seed)
    train = load(args.data / "d00.dat")
    runs = [load(args.data / f"d{k:02d}_te.dat") for k in range(22)]
    record = morvain.train(train, NAMES)
    print(f"model: K = {record['K']}, Kesi_99 = {record['Kesi_99']:.4g}")
    print("| test data | false alarms on d00_te | mean detection, 21 faults |")
    print("|---|---|---|")
    for share in (0.0, 0.05, 0.10, 0.20):
        fa, det = figures(record, runs, share, rng)
        print(f"| {100 * share:g} % of cells missing at random | {fa:.2f} % | {det:.1f} % |")
    rates = []
    for j in range(len(NAMES)):
        data = runs[0].copy()
        data[:, j] = np.nan
        rates.append(100 * above(record, data)[0].mean())
    worst = int(np.argmax(rates))
    print(f"| one point missing throughout (each of the 52 in turn) | mean {np.mean(rates):.2f} %, "
          f"worst {rates[worst]:.2f} % ({NAMES[worst]}) | |")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        gapped = morvain.train(holed(train, 0.10, rng), NAMES)
    fa, det = figures(gapped, runs, 0.0, rng)
    print(f"| trained with 10 % of cells missing, complete test data (K = {gapped['K']}) | {fa:.2f} % | {det:.1f} % |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
