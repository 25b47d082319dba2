"""Fault detection by quorvel.pca on the Tennessee Eastman runs, per model configuration.

Every model is trained with morvain.train on the normal run d00.dat alone
(stored one variable per line, so it is transposed after reading); nothing
of the test runs enters training or the choice of a default. Each test run
dNN_te.dat is then scored with quorvel.pca (for a lagged model, on
morvain.lagged of the run, so its first L rows have no score). The fault is
switched on after row 160 (8 h of 3-minute samples).

Figures:

* detection: share of rows 160 ... 959 whose combined index phi (the
  record's "SPE" entry) is above the model's Kesi_99;
* first alarm: minutes from the onset to the first such row;
* false alarms: the same share on d00_te.dat (normal operation throughout),
  over rows 160 ... 959 (the rows the detection rates count) and over all
  rows that have a score.

Configurations (each on the 52 variables and on the 33 of Yin et al. 2012,
XMEAS(1-22) and XMV(1-11)):

* default: morvain's defaults (K by the default rule, block-cv limits);
* theory: the same K, theoretical limits (``--limits theory``);
* lags 2: the defaults with ``--lags 2``;
* on the summary only, the K rules press and parallel, with and without
  lags. "theory" is also what training gave before calibrated limits.

Yin, Ding, Xie and Luo, "A comparison study of basic data-driven fault
diagnosis and process monitoring methods on the benchmark Tennessee Eastman
process", J. Process Control 22 (2012), report over the 21 faults a mean
detection rate of 71.3 % at 6.13 % false alarms for PCA ("T2 or SPE") and
77.2 % at 10.1 % for DPCA, on the 33 variables.

    python bench/tep_detection.py [--data FOLDER] [--blocks B]

The default folder is shared/data/tep in the nearest folder above the repository that has one.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import pathlib
import sys
import time

import numpy as np

from _tep_data import ALL, DEFAULT_DATA, NAMES, ONSET, REDUCED, load

MINUTES_PER_SAMPLE = 3
VARIABLE_SETS = {"52": ALL, "33": REDUCED}
FAULTS = range(1, 22)
#: Faults that the literature holds undetectable from these data.
HARD = (3, 9, 15)
YIN_2012 = {"PCA": (71.3, 6.13), "DPCA": (77.2, 10.1)}

CONFIGURATIONS = {
    "default": {},
    "theory": {"limits": "theory"},
    "lags 2": {"lags": 2},
}
#: Summary lines only: the other K rules ("theory" is what training gave
#: before block-cv limits).
OTHERS = {
    "press": {"k_rule": "press"},
    "parallel": {"k_rule": "parallel"},
    "press lags 2": {"k_rule": "press", "lags": 2},
    "parallel lags 2": {"k_rule": "parallel", "lags": 2},
}


def scores(model, data):
    """phi of every row of `data`; NaN for the first L rows of a lagged model."""
    import morvain
    import quorvel

    lags = model.get("lags", 0)
    with contextlib.redirect_stdout(io.StringIO()):  # pca prints a line for long windows
        record = quorvel.pca(model, [], morvain.lagged(data, lags))
    phi = np.full(len(data), np.nan)
    phi[lags:] = np.array(record["SPE"], dtype=float)
    return phi


def run(model, runs):
    limit = model["Kesi_99"]
    out = {}
    for fault, data in runs.items():
        above = scores(model, data) > limit
        if fault == 0:
            scored = len(data) - model.get("lags", 0)
            out[0] = (float(np.mean(above[ONSET:])), float(np.sum(above) / scored))
        else:
            after = above[ONSET:]
            first = int(np.argmax(after)) if after.any() else None
            out[fault] = (float(np.mean(after)), None if first is None else first * MINUTES_PER_SAMPLE)
    return out


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", type=pathlib.Path, default=DEFAULT_DATA,
                        help=f"folder of the d00.dat ... d21_te.dat files (default {DEFAULT_DATA})")
    parser.add_argument("--blocks", type=int, default=None, help="blocks of the cross-validations (default morvain's)")
    args = parser.parse_args(argv)

    import morvain

    normal = load(args.data / "d00.dat")
    paths = {f: args.data / f"d{f:02d}_te.dat" for f in (0, *FAULTS)}
    missing = [p.name for p in paths.values() if not p.exists()]
    if missing:
        print(f"missing test runs in {args.data}: {', '.join(missing)}", file=sys.stderr)
        return 1
    test_runs = {f: load(p) for f, p in paths.items()}
    extra = {} if args.blocks is None else {"blocks": args.blocks}

    results = {}
    print(f"Models trained on {args.data / 'd00.dat'} ({normal.shape[0]} samples)")
    print()
    head = (f"{'configuration':<18} {'vars':>4} {'K':>4} {'K rule':<8} {'factor':>6} {'expects':>7} | "
            f"{'FA 160-959':>10} {'FA all':>6} | {'mean det.':>9} {'w/o 3,9,15':>10} | {'s':>5}")
    print(head)
    print("-" * len(head))
    for config, options in {**CONFIGURATIONS, **OTHERS}.items():
        for vars_name, cols in VARIABLE_SETS.items():
            start = time.perf_counter()
            model = morvain.train(normal[:, cols], [NAMES[c] for c in cols], **options, **extra)
            res = run(model, {f: d[:, cols] for f, d in test_runs.items()})
            seconds = time.perf_counter() - start
            results[config, vars_name] = (model, res)
            det = [res[f][0] for f in FAULTS]
            det_easy = [res[f][0] for f in FAULTS if f not in HARD]
            print(f"{config:<18} {vars_name:>4} {model['K']:>4} {model['k_rule']:<8} {model['limit_factor']:6.3f} "
                  f"{model['expected_false_alarm_rate']:7.1%} | {res[0][0]:10.1%} {res[0][1]:6.1%} | "
                  f"{np.mean(det):9.1%} {np.mean(det_easy):10.1%} | {seconds:5.1f}")
    print()
    for name, (rate, fa) in YIN_2012.items():
        print(f"Yin et al. 2012, {name} on the 33 variables: mean detection {rate} % at {fa} % false alarms")
    print("factor: Kesi_99 over its theoretical value; expects: the false-alarm rate the record expects;")
    print("FA: share of d00_te rows above Kesi_99; det.: share of rows 160-959 above Kesi_99, mean over the faults.")

    print()
    print("Per fault: detection rate in %, and minutes from onset to the first alarm")
    columns = [(c, v) for c in CONFIGURATIONS for v in VARIABLE_SETS]
    line = f"{'IDV':>3} | " + " | ".join(f"{c + ' ' + v:>22}" for c, v in columns)
    print(line)
    print("-" * len(line))
    for f in FAULTS:
        cells = []
        for key in columns:
            rate, first = results[key][1][f]
            cells.append(f"{100 * rate:8.1f} {'-' if first is None else first:>8}" + " " * 5)
        print(f"{f:>3} | " + " | ".join(f"{cell:>22}" for cell in cells))
    cells = [f"{100 * np.mean([results[key][1][f][0] for f in FAULTS]):8.1f}" + " " * 14 for key in columns]
    print(f"{'all':>3} | " + " | ".join(f"{cell:>22}" for cell in cells))
    return 0


if __name__ == "__main__":
    sys.exit(main())
