"""The scoring road at the speed of its kernel: score_window against its floor
and against the same outputs written by hand, side by side in one run.

For m = 10, 52 and 200 points, windows of n = 1 000, 10 000 and 100 000
samples (a synthetic latent-variable process, its model trained by
morvain.train on 2000 normal rows), normal and faulty (bias faults that come
and go every 96 samples: 40 normal, 28 with one biased point, 28 with two,
2 to 4 training standard deviations), four ways to the same scores, timed
interleaved, the best of each counting:

* score_window: ``score_window(record, frame)``, the product's road, from a
  DataFrame with a time index to the scored frame (quality checks included);
* floor: what the road cannot do without, on the window's complete rows:
  ``_quorvel_arrays.pca_arrays`` (φ and flags) plus ``window_statistics``
  (T², Q and the contributions, vectorised);
* pca floor: the same with ``quorvel.pca`` in chunks of 1000 in place of the
  array entry, the result record's lists built and thrown away;
* by hand: the outputs as a user would write them with NumPy and pandas:
  ``quorvel.pca`` in chunks for φ and the flags, NumPy for T², Q and the
  contributions ((YΦ)²/diag Φ), the frame with the same columns.

Then, at m = 200, score_window and the hand version with BLAS threads sized
by the road's rule, forced to one, and forced to every core (what NumPy does
unasked), each on a normal and a faulty window of 10 000 samples.

Checked while timing (exit status 1 when a check fails): score_window's φ and
flags are bit for bit quorvel.pca's (its chunked record), whatever the thread
count; its T², Q and contributions bit for bit window_statistics' with BLAS
on its default threads (the road before: the scores are unchanged), and to
1e-12 with BLAS forced to another thread count, which rounds the window's
products its own way; the hand version agrees to 1e-9.

    python bench/bench_product_path.py           # the whole grid, about 5 minutes
    python bench/bench_product_path.py --quick   # m in {10, 52}, n in {1000, 10000}
"""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
import time
import warnings

import numpy as np
import pandas as pd

import _quorvel_arrays
import morvain
import morvain.blas
import quorvel
from quorvel_services.monitoring import result_frame, score_window, window_statistics

PERIOD, NORMAL, SINGLE = 96, 40, 28
TRAIN_ROWS = 2000
CHUNK = 1000


def synthetic(m, n, faulty, seed=0):
    """(training rows, window) of a latent-variable process of m points."""
    rng = np.random.default_rng(seed * 1_000_003 + m)
    k = max(2, m // 8)
    P = rng.normal(size=(k, m))
    scale = np.linspace(3.0, 1.0, k)

    def rows(count):
        return (rng.normal(size=(count, k)) * scale) @ P + 0.3 * rng.normal(size=(count, m)) + 50.0

    train = rows(TRAIN_ROWS)
    window = rows(n)
    if faulty:
        std = train.std(axis=0, ddof=1)
        for start in range(0, n, PERIOD):
            for lo, hi, count in ((start + NORMAL, start + NORMAL + SINGLE, 1),
                                  (start + NORMAL + SINGLE, start + PERIOD, 2)):
                points = rng.choice(m, size=count, replace=False)
                size = rng.choice([-1.0, 1.0], size=count) * rng.uniform(2.0, 4.0, size=count)
                window[lo:hi, points] += size * std[points]
    return train, window


# --------------------------------------------------------------------------
# The four ways


def floor(record, raw):
    rows = np.flatnonzero(np.all(np.isfinite(raw), axis=1))
    good = raw[rows]
    with morvain.blas.blas_threads(0):
        phi, flags = _quorvel_arrays.pca_arrays(record, [], good)
    statistics = window_statistics(record, good)
    return phi, flags, statistics


def pca_floor(record, raw):
    rows = np.flatnonzero(np.all(np.isfinite(raw), axis=1))
    good = raw[rows]
    phi, flags = [], []
    with np.errstate(all="ignore"):
        for start in range(0, len(good), CHUNK):
            result = quorvel.pca(record, [], good[start:start + CHUNK])
            phi.append(np.asarray(result["SPE"], dtype=float))
            flags.append(np.asarray(result["paraState"], dtype=float))
    return np.concatenate(phi), np.concatenate(flags), window_statistics(record, good)


def by_hand(record, frame, points):
    raw = frame[points].to_numpy(dtype=float)
    n, m = raw.shape
    complete = np.all(np.isfinite(raw), axis=1)
    good = raw[complete]
    phi, flags = np.full(n, np.nan), np.zeros((n, m), dtype=np.int64)
    parts, flag_parts = [], []
    with np.errstate(all="ignore"):
        for start in range(0, len(good), CHUNK):
            result = quorvel.pca(record, [], good[start:start + CHUNK])
            parts.append(np.asarray(result["SPE"], dtype=float))
            flag_parts.append(np.asarray(result["paraState"], dtype=float))
    phi[complete] = np.concatenate(parts)
    flags[complete] = np.concatenate(flag_parts) != 0
    mean, std = np.asarray(record["Train_X_mean"]), np.asarray(record["Train_X_std"])
    P, lam, K = np.asarray(record["featVec"]), np.asarray(record["featValue"]), int(record["K"])
    Y = (good - mean) / std
    scores = Y @ P
    T2, Q, contrib = np.full(n, np.nan), np.full(n, np.nan), np.full((n, m), np.nan)
    T2[complete] = np.sum(scores[:, :K] ** 2 / lam[:K], axis=1)
    Q[complete] = np.sum((Y - scores[:, :K] @ P[:, :K].T) ** 2, axis=1)
    weights = np.concatenate([1 / (lam[:K] * record["T2CUL_99"]), np.full(m - K, 1 / record["QCUL_99"])])
    Phi = (P * weights) @ P.T
    contrib[complete] = (Y @ Phi) ** 2 / np.diag(Phi)
    limit = float(record["Kesi_99"])
    numbers = {"T2": T2, "Q": Q, "phi": phi, "limit": limit, "alarm": complete & (phi > limit),
               "status": np.where(complete, "ok", "missing")}
    return result_frame(frame.index, numbers, flags, contrib, points)


# --------------------------------------------------------------------------


def interleaved(ways, min_seconds, max_repeats):
    """Best time of each way, calling them round-robin until every way has
    spent `min_seconds`, or, once the slowest has, after `max_repeats`
    rounds; and each way's answer.

    The cap spares the long cases (a slowest way of seconds a call stops
    after max_repeats calls); a case of a millisecond a call still runs for
    about min_seconds, since the best of five such calls is mostly a cold
    cache and the allocator's first pages, not the way's own cost."""
    best = {name: float("inf") for name in ways}
    spent = dict.fromkeys(ways, 0.0)
    answers = {}
    rounds = 0
    while True:
        for name, work in ways.items():
            start = time.perf_counter()
            answers[name] = work()
            seconds = time.perf_counter() - start
            best[name] = min(best[name], seconds)
            spent[name] += seconds
        rounds += 1
        if min(spent.values()) >= min_seconds or (rounds >= max_repeats and max(spent.values()) >= min_seconds):
            break
    return best, answers


@contextlib.contextmanager
def threads_forced(count):
    """The road's BLAS thread rule replaced by a fixed count (None: the rule)."""
    if count is None:
        yield
        return
    rule = morvain.blas.threads_for
    morvain.blas.threads_for = lambda flops: count
    try:
        with morvain.blas.blas_threads(0):  # the hand version's products too
            yield
    finally:
        morvain.blas.threads_for = rule


class Checks:
    def __init__(self):
        self.failed = []

    def check(self, ok, what):
        if not ok:
            self.failed.append(what)
            print(f"  CHECK FAILED: {what}")


def bits(values):
    return np.ascontiguousarray(np.asarray(values, dtype=np.float64)).view(np.int64)


def check_case(checks, label, scored, answers, reference, statistics_bits=True):
    phi_ref, flags_ref, statistics_ref = reference
    ok = scored["status"].eq("ok").to_numpy()
    points = [c[5:] for c in scored.columns if c.startswith("flag:")]
    checks.check(np.array_equal(bits(scored["phi"].to_numpy()[ok]), bits(phi_ref)), f"{label}: phi bits")
    checks.check(np.array_equal(scored[[f"flag:{p}" for p in points]].to_numpy()[ok], flags_ref != 0),
                 f"{label}: flags")
    contrib = scored[[f"contrib:{p}" for p in points]].to_numpy()[ok]
    if statistics_bits:
        checks.check(np.array_equal(bits(scored["T2"].to_numpy()[ok]), bits(statistics_ref["T2"])),
                     f"{label}: T2 bits")
        checks.check(np.array_equal(bits(scored["Q"].to_numpy()[ok]), bits(statistics_ref["Q"])), f"{label}: Q bits")
        checks.check(np.array_equal(bits(contrib), bits(statistics_ref["contributions"])),
                     f"{label}: contributions bits")
    else:  # BLAS forced to another thread count rounds the window's products its own way
        for column, key in (("T2", "T2"), ("Q", "Q")):
            checks.check(np.allclose(scored[column].to_numpy()[ok], statistics_ref[key], rtol=1e-12),
                         f"{label}: {column}")
        checks.check(np.allclose(contrib, statistics_ref["contributions"], rtol=1e-10, atol=1e-12),
                     f"{label}: contributions")
    if "by hand" in answers:
        hand = answers["by hand"]
        for column in ("T2", "Q", "phi"):
            checks.check(np.allclose(hand[column], scored[column], rtol=1e-9, atol=1e-12, equal_nan=True),
                         f"{label}: by hand {column}")
        checks.check(hand.columns.equals(scored.columns), f"{label}: by hand columns")


def reference_of(record, raw):
    """pca's φ and flags (its chunked record) and window_statistics on BLAS's
    default threads: the road's answers before the array entry and the sized
    threads."""
    phi, flags, _ = pca_floor(record, raw)
    return phi, flags, window_statistics(record, raw[np.all(np.isfinite(raw), axis=1)])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="m in {10, 52}, n in {1000, 10000}")
    parser.add_argument("--m", type=int, nargs="+", help="numbers of points (default 10 52 200)")
    parser.add_argument("--n", type=int, nargs="+", help="window lengths (default 1000 10000 100000)")
    parser.add_argument("--min-seconds", type=float, default=1.0, help="time each way for at least this long")
    parser.add_argument("--max-repeats", type=int, default=5,
                        help="at most this many calls of each way once the slowest has spent --min-seconds")
    args = parser.parse_args(argv)
    ms = args.m or ([10, 52] if args.quick else [10, 52, 200])
    ns = args.n or ([1000, 10000] if args.quick else [1000, 10000, 100000])
    warnings.simplefilter("ignore")  # a synthetic window may look held to the quality rules; the time counts

    cores = len(os.sched_getaffinity(0))
    print(f"NumPy {np.__version__}, Python {sys.version.split()[0]}, {cores} cores, "
          f"load average {os.getloadavg()[0]:.1f} at the start")
    checks = Checks()
    print("\nscore_window against its floor, pca's floor and the same outputs by hand; best times in ms")
    print(f"{'m':>4} {'n':>7} {'window':>7} {'road':>9} {'floor':>9} {'pca floor':>10} {'by hand':>9}"
          f" {'road/floor':>11} {'road/pca floor':>15} {'hand/road':>10} {'road samples/s':>15}")
    records = {}
    for m in ms:
        names = [f"x{j}" for j in range(m)]
        train, _ = synthetic(m, 10, faulty=False)
        records[m] = morvain.train(train, names)
        for faulty in (False, True):
            _, long = synthetic(m, max(ns), faulty)
            for n in ns:
                raw = np.ascontiguousarray(long[:n])
                frame = pd.DataFrame(raw, columns=names,
                                     index=pd.date_range("2024-06-01", periods=n, freq="60s", name="time"))
                record = records[m]
                ways = {
                    "road": lambda: score_window(record, frame),
                    "floor": lambda: floor(record, raw),
                    "pca floor": lambda: pca_floor(record, raw),
                    "by hand": lambda: by_hand(record, frame, names),
                }
                best, answers = interleaved(ways, args.min_seconds, args.max_repeats)
                kind = "faulty" if faulty else "normal"
                check_case(checks, f"m={m} n={n} {kind}", answers["road"], answers, reference_of(record, raw))
                r = best["road"]
                print(f"{m:>4} {n:>7} {kind:>7} {r * 1e3:>9.1f} {best['floor'] * 1e3:>9.1f}"
                      f" {best['pca floor'] * 1e3:>10.1f} {best['by hand'] * 1e3:>9.1f}"
                      f" {r / best['floor']:>11.2f} {r / best['pca floor']:>15.2f} {best['by hand'] / r:>10.2f}"
                      f" {n / r:>15,.0f}", flush=True)

    m = max(ms)
    n = 10000 if 10000 in ns or not ns else min(ns)
    print(f"\nBLAS threads at m = {m}, n = {n}: the road's rule, one thread, every core ({cores}); best times in ms")
    print("(by hand has no rule of its own: under 'rule' it runs on BLAS's default threads)")
    print(f"{'window':>7} {'way':>8} {'rule':>9} {'one':>9} {'all':>9} {'max/min':>8}")
    names = [f"x{j}" for j in range(m)]
    for faulty in (False, True):
        _, raw = synthetic(m, n, faulty)
        frame = pd.DataFrame(raw, columns=names, index=pd.date_range("2024-06-01", periods=n, freq="60s", name="time"))
        reference = reference_of(records[m], raw)
        ways = {"road": lambda: score_window(records[m], frame), "by hand": lambda: by_hand(records[m], frame, names)}
        times = {way: {} for way in ways}
        for label, count in (("rule", None), ("one", 1), ("all", cores)):
            with threads_forced(count):
                best, answers = interleaved(ways, args.min_seconds, args.max_repeats)
            check_case(checks, f"m={m} n={n} threads {label}", answers["road"], answers, reference,
                       statistics_bits=count is None)
            for way in ways:
                times[way][label] = best[way]
        kind = "faulty" if faulty else "normal"
        for way, by in times.items():
            print(f"{kind:>7} {way:>8} {by['rule'] * 1e3:>9.1f} {by['one'] * 1e3:>9.1f} {by['all'] * 1e3:>9.1f}"
                  f" {max(by.values()) / min(by.values()):>8.2f}", flush=True)

    print(f"\nload average {os.getloadavg()[0]:.1f} at the end; "
          + ("every check passed" if not checks.failed else f"{len(checks.failed)} checks FAILED"))
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
