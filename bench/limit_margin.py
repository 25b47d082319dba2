"""The margin of the calibrated limit: how often fresh normal data break the 1 % promise.

For synthetic plants whose normal behaviour is known (latent AR(1) factors
through random loadings, plus AR(1) noise), each seed trains a model with
morvain.train on 500 rows and scores 20 000 fresh rows of the same plant; the
figures are the spread, over the seeds, of the share of fresh rows above
Kesi_99, for the plain held-out percentile (``limit_confidence=None``) and
for upper confidence bounds of it at 0.75, 0.9 (the default) and 0.95. A
bound that is honest lets through more than 1 % in about (1 - confidence)
of the trainings; the plain percentile does so in about half.

The same comparison on the Tennessee Eastman normal training run alone:
each half of d00.dat trains a model, the other half is scored (two
trainings per variable set, so the figures are a sanity check, not a
spread). No test run is read.

    python bench/limit_margin.py [--seeds N] [--workers W] [--data FOLDER]
"""

from __future__ import annotations

import argparse
import pathlib
import sys
from concurrent.futures import ProcessPoolExecutor

import numpy as np

CONFIDENCES = (None, 0.75, 0.9, 0.95)
#: (points, latent factors, factor AR coefficient, noise AR coefficient)
PLANTS = ((20, 4, 0.8, 0.55), (33, 6, 0.5, 0.3), (33, 6, 0.95, 0.8), (52, 10, 0.9, 0.7), (20, 4, 0.98, 0.9))
ROWS, FRESH = 500, 20_000


def plant_rows(n, rng, loadings, phi, noise_phi, burn=300):
    from scipy.signal import lfilter

    k, m = loadings.shape
    t = lfilter([1.0], [1.0, -phi], rng.normal(size=(n + burn, k)), axis=0)
    e = lfilter([1.0], [1.0, -noise_phi], rng.normal(size=(n + burn, m)), axis=0)
    return (t @ loadings + e)[burn:]


def rate_above(record, X):
    from morvain.calibration import combined_index

    Z = (X - np.array(record["Train_X_mean"])) / np.array(record["Train_X_std"])
    phi = combined_index(Z, np.array(record["featValue"]), np.array(record["featVec"]), record["K"], record)
    return float(np.mean(phi > record["Kesi_99"]))


def one_seed(args):
    import morvain

    seed, (m, k, phi, noise_phi) = args
    rng = np.random.default_rng(seed)
    loadings = rng.normal(size=(k, m)) * np.linspace(1.5, 0.5, k)[:, None]
    X = plant_rows(ROWS, rng, loadings, phi, noise_phi)
    fresh = plant_rows(FRESH, np.random.default_rng(seed + 10**6), loadings, phi, noise_phi)
    out = {}
    for confidence in CONFIDENCES:
        record = morvain.train(X, limit_confidence=confidence)
        out[confidence] = rate_above(record, fresh)
        if confidence == 0.9:
            out["rows"] = record["cv_effective_rows"]
    return out


def label(confidence):
    return "plain" if confidence is None else f"bound {confidence:g}"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seeds", type=int, default=60, help="trainings per plant (default 60)")
    parser.add_argument("--workers", type=int, default=None, help="processes (default: one per core)")
    parser.add_argument("--data", type=pathlib.Path, default=None, help="folder of d00.dat (default the TEP folder)")
    args = parser.parse_args(argv)

    print(f"Synthetic plants: {ROWS} training rows, {FRESH} fresh rows, {args.seeds} seeds each")
    head = (f"{'plant (m, k, phi, noise phi)':<30} {'limit':<11} {'mean':>6} {'median':>6} {'p90':>6} "
            f"{'>1 %':>5} {'>2 %':>5}")
    print(head)
    print("-" * len(head))
    with ProcessPoolExecutor(args.workers) as pool:
        for plant in PLANTS:
            rows = list(pool.map(one_seed, [(s, plant) for s in range(args.seeds)]))
            name = ", ".join(f"{v:g}" for v in plant)
            for confidence in CONFIDENCES:
                v = np.array([r[confidence] for r in rows])
                print(f"{name:<30} {label(confidence):<11} {v.mean():6.2%} {np.median(v):6.2%} "
                      f"{np.quantile(v, 0.9):6.2%} {np.mean(v > 0.01):5.2f} {np.mean(v > 0.02):5.2f}")
            print(f"{'':<30} effective rows of {ROWS} (bound 0.9): {np.mean([r['rows'] for r in rows]):.0f}")
    print("mean, median, p90: share of fresh rows above Kesi_99 over the seeds; >1 %, >2 %: share of the seeds above.")

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
    from _tep_data import ALL, DEFAULT_DATA, REDUCED, load

    import morvain

    path = (args.data or DEFAULT_DATA) / "d00.dat"
    if not path.exists():
        print(f"\n{path} not found: no Tennessee Eastman check")
        return 0
    normal = load(path)
    half = normal.shape[0] // 2
    print(f"\nTennessee Eastman d00.dat: train on one half ({half} rows), score the other")
    for vars_name, cols in (("52", ALL), ("33", REDUCED)):
        for fit, other, which in ((normal[:half], normal[half:], "first"), (normal[half:], normal[:half], "second")):
            cells = []
            for confidence in CONFIDENCES:
                record = morvain.train(fit[:, cols], limit_confidence=confidence)
                cells.append(f"{label(confidence)} {rate_above(record, other[:, cols]):5.1%}")
            print(f"  {vars_name} variables, {which} half trains: " + ", ".join(cells))
    return 0


if __name__ == "__main__":
    sys.exit(main())
