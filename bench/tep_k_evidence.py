"""Evidence for the default K rule, from the normal training run d00.dat alone.

No test run is read. For each candidate K rule (the share rule at the
levels of SHARES, press, parallel), on the 52 variables and on the 33 of
Yin et al. 2012, without lags and with 2, the script fits the model that
morvain.train fits and reports, over the 10 contiguous blocks of the block
cross-validation (each block held out in turn, the model refitted on the
rest with the same K):

* K and the figure that decided it;
* PRESS(K) / PRESS(0): the eigenvector-wise prediction error of held-out
  rows, relative to predicting every standardised value by 0;
* factor: the calibration factor of the block-cv limit (the 99th percentile
  of the held-out phi / Kesi_99), i.e. how far the theory is from held-out
  data;
* held-out false alarms under the theoretical limit;
* held-out detection of synthetic sensor biases at the calibrated limit: a
  bias of b fold standard deviations added to one base point (to every
  lagged copy of it, as a biased sensor biases the whole window) in every
  held-out row, for each point in turn; the share of biased rows above
  factor * Kesi_99. Biases are the faults a monitor must catch that can be
  made without a fault run.

The last table ranks the candidates by their held-out bias detection,
averaged over the biases and the four settings; the default of morvain is
the first of that ranking.

    python bench/tep_k_evidence.py [--data FOLDER] [--bias 2 3 4]
"""

from __future__ import annotations

import argparse
import pathlib
import sys

import numpy as np

from _tep_data import ALL, DEFAULT_DATA, REDUCED, load

VARIABLE_SETS = {"52": ALL, "33": REDUCED}
#: Levels of the share rule that compete with press and parallel analysis.
SHARES = (0.80, 0.85, 0.90, 0.95, 0.97, 0.99, 0.995, 0.999)
RULES = {
    **{f"share {s:g}": {"share": s} for s in SHARES},
    "press": {"k_rule": "press"},
    "parallel": {"k_rule": "parallel"},
}


def evidence(A, record, base, biases):
    from morvain import blocks, calibration, components, training

    K = record["K"]
    B = record["cv_blocks"]
    press = components.press_curve(A, B, training.decompose)
    lags = record["lags"]
    ratios, biased = [], {b: [] for b in biases}
    for fit, held in blocks.folds(A, B):
        mean, std, lam, V = training.decompose(fit)
        limits = training.control_limits(lam, K, len(fit))
        Z = (held - mean) / std
        ratios.append(calibration.combined_index(Z, lam, V, K, limits) / limits["Kesi_99"])
        for b in biases:
            for j in range(base):
                shift = np.zeros(A.shape[1])
                shift[j :: base] = b  # every lagged copy of point j
                phi = calibration.combined_index(Z + shift, lam, V, K, limits)
                biased[b].append(phi / limits["Kesi_99"])
    ratios = np.concatenate(ratios)
    factor = max(1.0, float(np.quantile(ratios, 0.99)))
    return {
        "press": press[K] / press[0],
        "factor": factor,
        "theory_fa": float(np.mean(ratios > 1)),
        "detect": {b: float(np.mean(np.concatenate(biased[b]) > factor)) for b in biases},
        "lags": lags,
    }


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", type=pathlib.Path, default=DEFAULT_DATA)
    parser.add_argument("--bias", type=float, nargs="+", default=[2.0, 3.0, 4.0])
    args = parser.parse_args(argv)

    import morvain

    normal = load(args.data / "d00.dat")
    head = (f"{'vars':>4} {'lags':>4} {'rule':<11} {'K':>4} {'PRESS':>6} {'factor':>6} {'theory FA':>9} | "
            + " ".join(f"{'bias ' + format(b, 'g'):>8}" for b in args.bias))
    print("Held-out figures over 10 contiguous blocks of d00.dat; detection at the calibrated limit")
    print(head)
    print("-" * len(head))
    detection = {rule: [] for rule in RULES}
    for vars_name, cols in VARIABLE_SETS.items():
        for lags in (0, 2):
            X = normal[:, cols]
            A = morvain.lagged(X, lags)
            for rule, options in RULES.items():
                record = morvain.train(X, lags=lags, **options)
                e = evidence(A, record, len(cols), args.bias)
                detection[rule].append(np.mean(list(e["detect"].values())))
                print(f"{vars_name:>4} {lags:>4} {rule:<11} {record['K']:>4} {e['press']:6.3f} {e['factor']:6.3f} "
                      f"{e['theory_fa']:9.1%} | " + " ".join(f"{e['detect'][b]:8.1%}" for b in args.bias))
    print()
    print("Held-out bias detection at the calibrated limit, mean over the biases and the four settings")
    for rule, rates in sorted(detection.items(), key=lambda item: -np.mean(item[1])):
        print(f"{rule:<11} {np.mean(rates):6.1%}")
    from morvain.training import DEFAULT_SHARE

    print(f"morvain's default: share {DEFAULT_SHARE:g}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
