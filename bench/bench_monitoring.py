"""Time of scoring whole windows: recon.reconstruction_contributions against
the same formula in NumPy, and score_window end to end.

For m = 10, 52 and 200 variables and windows of 1 000, 10 000 and 100 000
samples (a synthetic latent-variable process and its trained model), the
contributions (ξᵢᵀΦy)² / (ξᵢᵀΦξᵢ) of every sample are computed by the C++
routine and by NumPy ((Y Φ)² / diag Φ), their answers compared, and the best
of three passes of each printed with their ratio. Then score_window (pca,
T² and Q, contributions, flags, the frame) is timed on a month of five-minute
samples (8640) of m = 10 and 52 points, as samples per second.

    python bench/bench_monitoring.py
"""

from __future__ import annotations

import argparse
import time

import numpy as np
import pandas as pd

import morvain
import recon
from quorvel_services.monitoring import score_window


def process(m, n, seed):
    rng = np.random.default_rng(seed)
    k = max(2, m // 5)
    loading = rng.normal(size=(k, m))
    return rng.normal(size=(n, k)) @ loading + 0.3 * rng.normal(size=(n, m))


def combined_matrix(record):
    P = np.array(record["featVec"])
    K = record["K"]
    weights = np.empty(P.shape[0])
    lam = np.array(record["featValue"])
    weights[:K] = 1 / (lam[:K] * record["T2CUL_99"])
    weights[K:] = 1 / record["QCUL_99"]
    return (P * weights) @ P.T


def best_of_three(work):
    times = []
    for _ in range(3):
        start = time.perf_counter()
        answer = work()
        times.append(time.perf_counter() - start)
    return min(times), answer


def main():
    print("contributions of a window: recon (C++) against NumPy, best of 3")
    print(f"{'m':>5} {'n':>8} {'recon ms':>10} {'numpy ms':>10} {'numpy/recon':>12}")
    for m in (10, 52, 200):
        record = morvain.train(process(m, 5 * m + 200, seed=m), [f"x{j}" for j in range(m)])
        Phi = combined_matrix(record)
        for n in (1_000, 10_000, 100_000):
            Y = process(m, n, seed=n + m) / 3
            native, a = best_of_three(lambda: recon.reconstruction_contributions(Y, Phi))
            plain, b = best_of_three(lambda: (Y @ Phi) ** 2 / np.diag(Phi))
            np.testing.assert_allclose(a, b, rtol=1e-9, atol=1e-12)
            print(f"{m:>5} {n:>8} {native * 1e3:>10.2f} {plain * 1e3:>10.2f} {plain / native:>12.2f}")

    print("\nscore_window over a month of five-minute samples (8640), best of 3")
    for m in (10, 52):
        names = [f"x{j}" for j in range(m)]
        record = morvain.train(process(m, 2000, seed=1), names)
        window = pd.DataFrame(process(m, 8640, seed=2), columns=names,
                              index=pd.date_range("2024-06-01", periods=8640, freq="300s"))
        seconds, _ = best_of_three(lambda: score_window(record, window))
        print(f"  m = {m:>3}: {seconds:.3f} s, {8640 / seconds:,.0f} samples per second")


if __name__ == "__main__":
    # No options; --help says what the run does instead of starting it.
    argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter).parse_args()
    main()
