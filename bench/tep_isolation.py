"""Detection and isolation by quorvel.pca on the Tennessee Eastman benchmark runs.

A model is trained with morvain.train on the normal run d00.dat (stored one
variable per line, so it is transposed after reading), then quorvel.pca runs
on every test run dNN_te.dat found in the data folder.  In the test runs the
fault is switched on after row 160 (8 h of 3-minute samples), so rows
160 ... 959 are the post-onset samples.

Per fault the table gives:

* detection: the share of post-onset samples whose combined index φ (the
  record's "SPE" entry) lies above the model's limit Kesi_99;
* false alarms before onset: the same share over rows 0 ... 159;
* the three variables flagged most often after onset (paraState), with the
  share of post-onset samples in which each is flagged.

On d00_te.dat (normal operation throughout) the false-alarm share is given
over all 960 rows and over rows 0 ... 159.

Then the cost per sample: every run is monitored again, best of --repeats
rounds, with BLAS on its default threads and on one thread, the two
interleaved call by call (threadpoolctl), and the NumPy implementation of
bench_pca.py runs on every --numpy-every'th sample of every run (default
threads; its per-sample time is the same mix, as each sample is diagnosed on
its own), so that the ratio pca / NumPy is taken on the same machine at the
same time.

    python bench/tep_isolation.py [--data FOLDER] [--share 0.90 | --K K] [--variables 52 | 33]

--variables 33 keeps the 22 continuous process measurements XMEAS(1..22) and
the 11 manipulated variables XMV(1..11), the usual reduced set of the
benchmark; the default uses all 52.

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

ROOT = pathlib.Path(__file__).resolve().parents[1]


def monitor(model, data):
    import quorvel

    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        record = quorvel.pca(model, [], data)
    seconds = time.perf_counter() - start
    phi = np.array(record["SPE"], dtype=float)
    flags = np.array(record["paraState"], dtype=float)
    return phi, flags, record["R"], seconds


def top_flagged(flags, names, count=3):
    totals = flags.sum(axis=0)
    order = sorted(range(flags.shape[1]), key=lambda j: (-totals[j], j))[:count]
    return [(names[j], totals[j] / len(flags)) for j in order if totals[j] > 0]


def best_call(function, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):
            function()
        best = min(best, time.perf_counter() - start)
    return best


def cost_per_sample(model, windows, repeats, numpy_every):
    """µs per sample of pca with default BLAS threads and with one, and of the NumPy version."""
    import quorvel
    from threadpoolctl import threadpool_limits

    sys.path.insert(0, str(ROOT / "bench"))
    from bench_pca import pca_numpy

    samples = sum(len(w) for w in windows)
    default = one = 0.0
    for window in windows:
        best_default = best_one = float("inf")
        for _ in range(repeats):  # interleaved call by call; the best of each counts
            best_default = min(best_default, best_call(lambda: quorvel.pca(model, [], window), 1))
            with threadpool_limits(limits=1):
                best_one = min(best_one, best_call(lambda: quorvel.pca(model, [], window), 1))
        default += best_default
        one += best_one
    result = {"samples": samples, "pca_default": 1e6 * default / samples, "pca_one": 1e6 * one / samples}
    if numpy_every:
        numpy_seconds, numpy_samples = 0.0, 0
        for window in windows:
            part = np.ascontiguousarray(window[::numpy_every])
            numpy_seconds += best_call(lambda: pca_numpy(model, [], part), 1)
            numpy_samples += len(part)
        result.update(numpy=1e6 * numpy_seconds / numpy_samples, numpy_samples=numpy_samples)
    return result


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", type=pathlib.Path, default=DEFAULT_DATA,
                        help=f"folder of the d00.dat ... d21_te.dat files (default {DEFAULT_DATA})")
    parser.add_argument("--share", type=float, default=0.90,
                        help="variance share that decides K (default 0.90)")
    parser.add_argument("--K", type=int, default=None, help="number of retained components (overrides --share)")
    parser.add_argument("--variables", type=int, choices=(52, 33), default=52,
                        help="all 52 variables, or the 33 of XMEAS(1..22) and XMV(1..11) (default 52)")
    parser.add_argument("--repeats", type=int, default=3, help="timed rounds per run and thread setting (default 3)")
    parser.add_argument("--numpy-every", type=int, default=64,
                        help="time the NumPy version on every k-th sample of each run (default 64; 0: skip it)")
    args = parser.parse_args(argv)

    import morvain

    columns = ALL if args.variables == 52 else REDUCED
    point_names = [NAMES[j] for j in columns]
    normal = load(args.data / "d00.dat", columns)
    model = morvain.train(normal, point_names=point_names, share=args.share, K=args.K)
    limit = model["Kesi_99"]
    basis = f"share {args.share:g}" if args.K is None else "given"
    print(f"Model from {args.data / 'd00.dat'}: {normal.shape[0]} samples x {normal.shape[1]} variables, "
          f"K = {model['K']} ({basis}; explained share {model['explained_share']:.3f})")
    print(f"Limits: T2CUL_99 = {model['T2CUL_99']:.4g}, QCUL_99 = {model['QCUL_99']:.4g}, "
          f"Kesi_99 = {limit:.4g}")

    runs = sorted(p for p in args.data.glob("d[0-9][0-9]_te.dat"))
    if not runs:
        print(f"no test runs dNN_te.dat in {args.data}", file=sys.stderr)
        return 1
    print()
    head = (f"{'run':<6} {'IDV':>3} | {'detection':>9} {'false alarms':>12} | "
            f"{'most flagged after onset (share of post-onset samples)':<60} | {'R':>6} {'s':>5}")
    print(head)
    print("-" * len(head))
    normal_line = None
    windows = []
    for path in runs:
        data = load(path, columns)
        windows.append(data)
        phi, flags, R, seconds = monitor(model, data)
        fault = int(path.name[1:3])
        before = float(np.mean(phi[:ONSET] > limit))
        if fault == 0:
            normal_line = (float(np.mean(phi > limit)), before, len(phi))
            top = top_flagged(flags, point_names)
            detection = "-"
        else:
            detection = f"{np.mean(phi[ONSET:] > limit):9.1%}"
            top = top_flagged(flags[ONSET:], point_names)
        names = ", ".join(f"{name} {share:.0%}" for name, share in top) or "none"
        print(f"{path.stem:<6} {fault:>3} | {detection:>9} {before:12.1%} | {names:<60} | {R:6.3f} {seconds:5.2f}")
    print()
    print("detection: share of rows 160-959 with phi > Kesi_99; false alarms: share of rows 0-159 with phi > Kesi_99.")
    print("For d00_te the flagged variables are counted over all rows.")
    if normal_line is not None:
        share_all, share_before, rows = normal_line
        print(f"False alarms on d00_te.dat (normal operation): {share_all:.1%} of all {rows} rows, "
              f"{share_before:.1%} of rows 0-159.")

    cost = cost_per_sample(model, windows, args.repeats, args.numpy_every)
    print()
    print(f"Cost per sample over the {len(windows)} runs ({cost['samples']} samples; pca best of {args.repeats} "
          f"rounds per run, BLAS default and one thread interleaved):")
    print(f"  pca, BLAS default threads  {cost['pca_default']:9.1f} µs")
    print(f"  pca, BLAS one thread       {cost['pca_one']:9.1f} µs")
    if "numpy" in cost:
        print(f"  NumPy version, default     {cost['numpy']:9.1f} µs  (on {cost['numpy_samples']} samples, "
              f"every {args.numpy_every}th of each run)")
        print(f"  pca / NumPy: {cost['numpy'] / cost['pca_default']:.0f}x with default threads (target at least 100x), "
              f"{cost['numpy'] / cost['pca_one']:.0f}x against pca on one thread")
    return 0


if __name__ == "__main__":
    sys.exit(main())
