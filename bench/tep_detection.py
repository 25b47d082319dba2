"""Fault detection by quorvel.pca on the Tennessee Eastman runs, per model configuration.

Every model is trained with morvain.train on the normal run d00.dat alone
(stored one variable per line, so it is transposed after reading); nothing
of the test runs enters training or the choice of a default. Each test run
dNN_te.dat is then scored with quorvel.pca (for a lagged model, on
morvain.lagged of the run, so its first L rows have no score). The fault is
switched on after row 160 (8 h of 3-minute samples).

Figures:

* detection: share of rows 160 ... 959 whose combined index phi (the
  record's "SPE" entry) is above the model's Kesi_99 (for a filtered
  model: whose filtered index is above the filter's limit);
* first alarm: minutes from the onset to the first such row;
* false alarms: the same share on d00_te.dat (normal operation throughout),
  over rows 160 ... 959 (the rows the detection rates count) and over all
  rows that have a score;
* alarm level, under the service's alarm rule (3 of the last 5 scored
  samples above the limit open an alarm, 5 normal ones in a row close it;
  quorvel_services.monitoring.alarms): alarms opened per day of d00_te.dat, and
  per fault the minutes from the onset to the first alarm raised at or
  after it (0 for an alarm raised before it and still open), with the
  median over the 18 faults other than 3, 9 and 15 (a fault never alarmed
  counting as endless).

Configurations (each on the 52 variables and on the 33 of Yin et al. 2012,
XMEAS(1-22) and XMV(1-11)):

* default: morvain's defaults (K by the default rule, block-cv limits at
  the upper 90 % confidence bound of the held-out percentile);
* plain pct: the held-out percentile without the margin
  (``--limit-confidence none``, what the default was before the margin);
* theory: the same K, theoretical limits (``--limits theory``);
* lags 2: the defaults with ``--lags 2``;
* lags auto: the defaults with ``--lags auto`` (L and the share level
  chosen from d00.dat);
* ewma auto: the defaults with ``--filter ewma:auto`` (lambda chosen from
  d00.dat); every figure, the alarm level too, is then that of the
  filtered index (the EWMA of phi / Kesi_99, run over each test run from
  the record's start value) against its own limit;
* lags+ewma auto: ``--lags auto --filter ewma:auto``;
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
    "plain pct": {"limit_confidence": None},
    "theory": {"limits": "theory"},
    "lags 2": {"lags": 2},
    "lags auto": {"lags": "auto"},
    "ewma auto": {"filter": "ewma:auto"},
    "lags+ewma auto": {"lags": "auto", "filter": "ewma:auto"},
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


def judged(model, phi):
    """(the index the model's alarm judges, its limit): phi and Kesi_99, or a filtered model's EWMA of
    phi / Kesi_99 and its own limit, run over the scored rows from the record's start value."""
    from morvain.filtering import model_filter

    ewma = model_filter(model)
    if ewma is None:
        return phi, model["Kesi_99"]
    scored = np.isfinite(phi)
    return ewma.run(np.where(scored, phi / model["Kesi_99"], 0.0), scored), ewma.limit


def alarms_raised(phi, limit):
    """(raised, closed) rows of the alarms of the service's alarm rule, for phi in row order (NaN: not scored).

    closed is None for an alarm still open at the end of the run.
    """
    from quorvel_services.monitoring.alarms import AlarmRule, AlarmTracker

    tracker = AlarmTracker(AlarmRule(), [])
    rows = [
        {"time": str(i), "phi": float(v), "alarm": bool(v > limit), "status": "ok", "flags": [], "contributions": []}
        for i, v in enumerate(phi)
        if v == v
    ]
    alarms = []
    for event in tracker.feed(rows):
        if event.kind == "opened":
            alarms.append([int(event.summary["raised"]), None])
        elif event.kind == "closed":
            alarms[-1][1] = int(event.summary["closed"])
    return alarms


def first_alarm(alarms):
    """Rows from the onset to the first alarm open at or after it: 0 for one raised before and still open."""
    for raised, closed in alarms:
        if raised >= ONSET:
            return raised - ONSET
        if closed is None or closed >= ONSET:
            return 0
    return None


def run(model, runs):
    """Per run: (share above, first sample above in minutes) and the alarm-level figures.

    out[0] = (FA 160-959, FA all, alarms per day); out[f] = (detection,
    first sample above, first alarm of the rule) for fault f.
    """
    out = {}
    for fault, data in runs.items():
        phi, limit = judged(model, scores(model, data))
        above = phi > limit
        alarms = alarms_raised(phi, limit)
        if fault == 0:
            scored = len(data) - model.get("lags", 0)
            days = scored * MINUTES_PER_SAMPLE / 1440
            out[0] = (float(np.mean(above[ONSET:])), float(np.sum(above) / scored), len(alarms) / days)
        else:
            after = above[ONSET:]
            first = int(np.argmax(after)) if after.any() else None
            alarm = first_alarm(alarms)
            out[fault] = (
                float(np.mean(after)),
                None if first is None else first * MINUTES_PER_SAMPLE,
                None if alarm is None else alarm * MINUTES_PER_SAMPLE,
            )
    return out


def median_delay(res):
    """Median minutes to the first alarm over the detectable faults; a fault never alarmed counts as endless."""
    delays = [res[f][2] if res[f][2] is not None else np.inf for f in FAULTS if f not in HARD]
    return float(np.median(delays))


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
    head = (f"{'configuration':<18} {'vars':>4} {'L':>2} {'K':>4} {'K rule':<8} {'factor':>6} {'expects':>7} | "
            f"{'FA 160-959':>10} {'FA all':>6} | {'mean det.':>9} {'w/o 3,9,15':>10} | "
            f"{'alarms/day':>10} {'median delay':>12} | {'s':>5}")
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
            rule = f"s {model['share']:g}" if model["k_rule"] == "share" else model["k_rule"]
            print(f"{config:<18} {vars_name:>4} {model['lags']:>2} {model['K']:>4} {rule:<8} "
                  f"{model['limit_factor']:6.3f} "
                  f"{model['expected_false_alarm_rate']:7.1%} | {res[0][0]:10.1%} {res[0][1]:6.1%} | "
                  f"{np.mean(det):9.1%} {np.mean(det_easy):10.1%} | "
                  f"{res[0][2]:10.2f} {median_delay(res):9.0f} min | {seconds:5.1f}")
    print()
    for name, (rate, fa) in YIN_2012.items():
        print(f"Yin et al. 2012, {name} on the 33 variables: mean detection {rate} % at {fa} % false alarms")
    print("K rule: the share level (s) or the rule that set K; factor: Kesi_99 over its theoretical value;")
    print("expects: the false-alarm rate the record expects;")
    print("FA: share of d00_te rows above Kesi_99; det.: share of rows 160-959 above Kesi_99, mean over the faults.")
    print("alarms/day: alarms the 3-of-5 rule opens per day of d00_te; median delay: minutes from the onset to the")
    print("rule's first alarm, median over the faults other than 3, 9 and 15.")

    print()
    print("Per fault: detection rate in %, and minutes from onset to the first alarm")
    columns = [(c, v) for c in CONFIGURATIONS for v in VARIABLE_SETS]
    line = f"{'IDV':>3} | " + " | ".join(f"{c + ' ' + v:>22}" for c, v in columns)
    print(line)
    print("-" * len(line))
    for f in FAULTS:
        cells = []
        for key in columns:
            rate, first, _ = results[key][1][f]
            cells.append(f"{100 * rate:8.1f} {'-' if first is None else first:>8}" + " " * 5)
        print(f"{f:>3} | " + " | ".join(f"{cell:>22}" for cell in cells))
    cells = [f"{100 * np.mean([results[key][1][f][0] for f in FAULTS]):8.1f}" + " " * 14 for key in columns]
    print(f"{'all':>3} | " + " | ".join(f"{cell:>22}" for cell in cells))

    print()
    print("Per fault: minutes from onset to the first alarm of the 3-of-5 rule")
    line = f"{'IDV':>3} | " + " | ".join(f"{c + ' ' + v:>13}" for c, v in columns)
    print(line)
    print("-" * len(line))
    for f in FAULTS:
        cells = [results[key][1][f][2] for key in columns]
        print(f"{f:>3} | " + " | ".join(f"{'-' if c is None else c:>13}" for c in cells))
    print(f"{'med':>3} | " + " | ".join(f"{median_delay(results[key][1]):>13.0f}" for key in columns))
    return 0


if __name__ == "__main__":
    sys.exit(main())
