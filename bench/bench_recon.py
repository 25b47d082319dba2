"""Per-sample time of the recon routines against a plain NumPy implementation.

For m = 10, 52 and 200 variables, a PCA model is trained on normal data and
faulty samples are diagnosed the way pca does it: Lars on every sample, then
recon_fault_diagnosis_r on its candidates, and recon_fault_diagnosis_r_l on
the leading candidates (at most para_length of them).  Lars is also timed on
normal samples (within the limit), which are most of a plant's data.  m = 52 is the
Tennessee Eastman process (model from d00.dat, faulty samples from the IDV(1)
test run after the fault's onset); m = 10 and 200 are synthetic
latent-variable processes with bias faults on a few variables.

Both implementations run on the same samples in the same process, their
answers are compared, and the ratio of their mean per-sample times (each the
best of three passes, against a noisy machine) is printed.  Run with the recon module on the path:

    PYTHONPATH=/tmp/build-recon/src/recon python bench/bench_recon.py
"""

from __future__ import annotations

import argparse
import os
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

import recon  # noqa: E402
import recon_reference as ref  # noqa: E402

# The Tennessee Eastman files live in the shared folder beside the checkout;
# a worktree may be nested one level deeper.
_ROOT = pathlib.Path(__file__).resolve().parents[1]
TEP = pathlib.Path(
    os.environ.get(
        "QUORVEL_TEP_DIR",
        next(
            (p / "shared" / "data" / "tep" for p in _ROOT.parents if (p / "shared" / "data" / "tep").is_dir()),
            _ROOT.parent / "shared" / "data" / "tep",
        ),
    )
)
TARGET_SECONDS = 0.5  # time for one pass of the NumPy implementation over a routine's samples, about


def synthetic(m, seed):
    rng = np.random.default_rng(seed)
    k = max(2, m // 8)
    P = rng.normal(size=(k, m))
    T = rng.normal(size=(3000, k)) * np.linspace(3.0, 1.0, k)
    X = T @ P + 0.3 * rng.normal(size=(3000, m))
    model = ref.train_model(X[:2000])
    raw = X[2000:].copy()
    std = np.array(model["Train_X_std"])
    for i in range(len(raw)):
        faulty = rng.choice(m, size=rng.integers(1, 4), replace=False)
        raw[i, faulty] += rng.choice([-1, 1]) * rng.uniform(4, 8) * std[faulty]
    return model, ref.standardise(model, raw), ref.standardise(model, X[2000:])


def tennessee_eastman():
    normal = np.loadtxt(TEP / "d00.dat").T  # stored one variable per line
    faulty = np.loadtxt(TEP / "d01_te.dat")[160:]  # the fault starts after 8 h (160 samples)
    model = ref.train_model(normal)
    return model, ref.standardise(model, faulty), ref.standardise(model, np.loadtxt(TEP / "d00_te.dat"))


ROUNDS = 3  # each timing is the best of this many passes over the same calls


def timed(function, calls):
    """Mean seconds per call over the calls (best of ROUNDS passes), and the answers."""
    best = float("inf")
    for _ in range(ROUNDS):
        start = time.perf_counter()
        answers = [function(*args) for args in calls]
        best = min(best, (time.perf_counter() - start) / len(calls))
    return best, answers


def enough(function, calls):
    """As many of the calls as fit in TARGET_SECONDS for `function` (at least 3)."""
    start = time.perf_counter()
    for n, args in enumerate(calls, 1):
        function(*args)
        if time.perf_counter() - start > TARGET_SECONDS / 4 and n >= 3:
            break
    per_call = (time.perf_counter() - start) / n
    return calls[: max(3, min(len(calls), int(TARGET_SECONDS / per_call)))]


def same_answer(a, b):
    if isinstance(a[1], np.ndarray) and a[1].dtype == np.float64:  # a path: (beta, phi)
        return a[0].shape == b[0].shape and np.allclose(a[0], b[0], rtol=1e-6, atol=1e-8) and np.allclose(
            a[1], b[1], rtol=1e-6
        )
    if isinstance(a[0], list) or isinstance(b[0], list):
        return isinstance(a[0], list) and isinstance(b[0], list)
    return np.allclose(a[0], b[0], rtol=1e-6, atol=1e-8) and np.array_equal(np.asarray(a[1]), np.asarray(b[1]))


def bench(name, model, Z, Z_normal):
    mats = ref.index_matrices(model)
    m = Z.shape[1]
    para_length = ref.para_length(m)
    X_Fai, D_Fai, DIAG_Fai, Phi, SPE, limit = (mats[k] for k in ("X_Fai", "D_Fai", "DIAG_Fai", "Phi", "SPE", "limit"))

    lars_calls = [(X_Fai, Y, D_Fai, DIAG_Fai, ref.LARS_STEP_LIMIT, limit, []) for Y in Z]
    within = np.einsum("ij,jk,ik->i", Z_normal, Phi, Z_normal) <= limit
    normal_calls = [(X_Fai, Y, D_Fai, DIAG_Fai, ref.LARS_STEP_LIMIT, limit, []) for Y in Z_normal[within]]
    candidates = []
    for Y in Z:
        last = np.abs(recon.Lars(X_Fai, Y, D_Fai, DIAG_Fai, ref.LARS_STEP_LIMIT, limit, [])[0][-1])
        index = np.where(last > 0)[0]
        if len(index):
            candidates.append((Y, index, last))
    r_calls = [(Y, Phi, limit, list(zip(index, last[index])), model, True, SPE) for Y, index, last in candidates
               if len(index) > para_length]
    r_l_calls = [(Y, Phi, index[np.argsort(-last[index])][:para_length]) for Y, index, last in candidates]

    def reference_lars(X_Fai, Y, D_Fai, DIAG_Fai, max_steps, limit, locked):
        return ref.lars_reference(X_Fai, Y, max_steps, limit, locked)

    def reference_r(Y, Phi, limit, pairs, model, use_combined, SPE):
        return ref.smallest_reconstruction_reference(Y, Phi, limit, [p for p, _ in pairs])

    rows = []
    for routine, compiled, reference, calls in (
        ("Lars, normal sample", recon.Lars, reference_lars, normal_calls),
        ("Lars", recon.Lars, reference_lars, lars_calls),
        ("recon_fault_diagnosis_r", recon.recon_fault_diagnosis_r, reference_r, r_calls),
        ("recon_fault_diagnosis_r_l", recon.recon_fault_diagnosis_r_l, ref.reconstruct_along_reference, r_l_calls),
    ):
        if not calls:
            rows.append((name, m, routine, 0, None, None, None, "-"))
            continue
        calls = enough(reference, calls)
        t_ref, answers_ref = timed(reference, calls)
        t_compiled, answers = timed(compiled, calls)
        agree = all(same_answer(a, b) for a, b in zip(answers, answers_ref))
        rows.append((name, m, routine, len(calls), t_compiled, t_ref, t_ref / t_compiled, "yes" if agree else "NO"))
    return rows


def main():
    cases = [("synthetic", *synthetic(10, 10))]
    if (TEP / "d00.dat").exists():
        cases.append(("TEP IDV(1)", *tennessee_eastman()))
    else:
        cases.append(("synthetic", *synthetic(52, 52)))
    cases.append(("synthetic", *synthetic(200, 200)))
    header = ("data", "m", "routine", "samples", "compiled µs", "NumPy µs", "ratio", "agree")
    print("{:<11} {:>4}  {:<26} {:>7} {:>12} {:>12} {:>8}  {}".format(*header))
    for case in cases:
        for data, m, routine, n, t_c, t_r, ratio, agree in bench(*case):
            if t_c is None:
                print(f"{data:<11} {m:>4}  {routine:<26} {n:>7} {'-':>12} {'-':>12} {'-':>8}  {agree}")
                continue
            print(f"{data:<11} {m:>4}  {routine:<26} {n:>7} {t_c * 1e6:>12.1f} {t_r * 1e6:>12.1f} {ratio:>7.0f}x  {agree}")


if __name__ == "__main__":
    # No options; --help says what the run does instead of starting it.
    argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter).parse_args()
    main()
