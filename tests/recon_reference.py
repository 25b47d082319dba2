"""Plain NumPy versions of the recon routines, and a small PCA model trainer.

Used by the tests (as an independent second implementation and to build
realistic models) and by bench/bench_recon.py (as the baseline).  The
algorithms are the ones of the compiled kernels, written for clarity rather
than speed: one step of the path is a handful of vectorised NumPy calls.
"""

from __future__ import annotations

import itertools
import math

import numpy as np
from scipy import stats

EPS = np.finfo(float).eps
COLLINEARITY_FACTOR = 100.0  # pivot floor of an entering column, in m·ε
ZERO_CORRELATION_FACTOR = 100.0  # largest correlation taken as zero, in m·ε·|b|
LIMIT_SLACK = 1e-9  # a set reaches the limit when φ_S <= limit·(1 + 1e-9)
EXHAUSTIVE_BUDGET = 10_000  # sets of sizes 1..s searched exhaustively, at most
RANK_FACTOR = 100.0  # eigenvalues below this many s·ε·max|λ| count as zero


# --------------------------------------------------------------------------
# Training (the model store's recipe) and the matrices pca derives from it.


def train_model(X, share=0.90):
    """PCA model record from normal operating data X (n x m)."""
    X = np.asarray(X, dtype=float)
    n, m = X.shape
    mean = X.mean(axis=0)
    std = X.std(axis=0, ddof=1)
    Z = (X - mean) / std
    R = Z.T @ Z / (n - 1)
    values, vectors = np.linalg.eigh(R)
    order = np.argsort(values)[::-1]
    values = np.clip(values[order], 0.0, None)
    vectors = vectors[:, order]
    signs = np.sign(vectors[np.abs(vectors).argmax(axis=0), np.arange(m)])
    vectors = vectors * signs
    K = int(np.searchsorted(np.cumsum(values) / values.sum(), share) + 1)
    K = min(max(K, 1), m - 1)

    T2 = K * (n**2 - 1) / (n * (n - K)) * stats.f.ppf(0.99, K, n - K)
    theta = [np.sum(values[K:] ** i) for i in (1, 2, 3)]
    h0 = 1 - 2 * theta[0] * theta[2] / (3 * theta[1] ** 2)
    z = stats.norm.ppf(0.99)
    if abs(h0) < 1e-8:
        Q = theta[0] * np.exp(z * np.sqrt(2 * theta[1]) / theta[0] - theta[1] / theta[0] ** 2)
    else:
        Q = theta[0] * (
            z * h0 * np.sqrt(2 * theta[1]) / theta[0] + 1 + theta[1] * h0 * (h0 - 1) / theta[0] ** 2
        ) ** (1 / h0)
    g = (K / T2**2 + theta[1] / Q**2) / (K / T2 + theta[0] / Q)
    h = (K / T2 + theta[0] / Q) ** 2 / (K / T2**2 + theta[1] / Q**2)
    kesi = g * stats.chi2.ppf(0.99, h)
    return {
        "Train_X_mean": mean.tolist(),
        "Train_X_std": std.tolist(),
        "featValue": values.tolist(),
        "featVec": vectors.tolist(),
        "K": K,
        "T2CUL_99": float(T2),
        "QCUL_99": float(Q),
        "Kesi_99": float(kesi),
    }


def index_matrices(model):
    """The matrices pca passes to the routines: X_Fai, D_Fai, DIAG_Fai, Phi, SPE and the limit."""
    vec = np.array(model["featVec"], dtype=float)
    values = np.array(model["featValue"], dtype=float)
    K = int(model["K"])
    select = vec[:, :K]
    C_ = np.eye(len(values)) - select @ select.T
    X_SPE = C_.T
    II = values.copy()
    II[:K] *= model["T2CUL_99"]
    II[K:] = model["QCUL_99"]
    DIAG_Fai = np.linalg.inv(np.diag(II))
    D_Fai = vec.copy()
    X_Fai = (D_Fai @ np.linalg.cholesky(DIAG_Fai)).T
    Phi = D_Fai @ DIAG_Fai @ D_Fai.T
    return {
        "X_Fai": X_Fai,
        "D_Fai": D_Fai,
        "DIAG_Fai": DIAG_Fai,
        "Phi": Phi,
        "SPE": X_SPE @ X_SPE.T,
        "limit": model["Kesi_99"],
    }


# pca's per-sample rule, as the module states it once for its native pass and
# its host's road: the bound on the path's steps, and the most candidates
# reconstructed along as they stand.
LARS_STEP_LIMIT = 50000


def para_length(m):
    return 3 if m >= 12 else (2 if 12 > m >= 7 else 1)


def standardise(model, raw):
    return (np.asarray(raw, float) - np.array(model["Train_X_mean"])) / np.array(model["Train_X_std"])


def diagnose(model, Data, LockVariable, Lars, recon_r, recon_r_l):
    """pca's per-sample pass over standardised Data: (paraState, fault vectors, index values)."""
    mats = index_matrices(model)
    n, m = Data.shape
    para_count = para_length(m)
    paraState = np.zeros((n, m))
    faults = np.zeros((n, m))
    phis = np.zeros(n)
    for i in range(n):
        Y = Data[i, :]
        phis[i] = Y @ mats["Phi"] @ Y
        beta, _ = Lars(mats["X_Fai"], Y, mats["D_Fai"], mats["DIAG_Fai"], LARS_STEP_LIMIT, mats["limit"], LockVariable)
        beta_end = np.abs(beta[-1, :])
        index = np.where(beta_end > 0)[0]
        c = len(index)
        if c > para_count:
            res = recon_r(Y, mats["Phi"], mats["limit"], list(zip(index, beta_end[index])), model, True,
                          mats["SPE"], rbc=None)
            if not isinstance(res[0], list):
                beta[-1, :] = res[0].T
                index = res[1]
        elif c != 0:
            res = recon_r_l(Y, mats["Phi"], index)
            beta[-1, :] = res[0].T
            index = res[1]
        paraState[i, index] = 1
        faults[i] = beta[-1, :] * paraState[i, :]
    return paraState, faults, phis


# --------------------------------------------------------------------------
# Least-angle path.


def lars_reference(X_Fai, Y, max_steps, limit, locked):
    """Least-angle path of X_Fai @ Y on the unit-scaled columns of X_Fai, cut at the limit."""
    A = np.asarray(X_Fai, float)
    y = np.asarray(Y, float)
    m = y.size
    if not np.all(np.isfinite(y)):
        return np.full((1, m), np.nan), np.array([np.nan])
    norms = np.linalg.norm(A, axis=0)
    with np.errstate(divide="ignore"):
        inverse = 1.0 / norms
    admissible = np.isfinite(inverse)
    inverse[~admissible] = 0.0
    admissible[list(locked)] = False
    As = A * inverse
    r = A @ y
    c = As.T @ r
    rows, phis = [np.zeros(m)], [r @ r]
    if not np.isfinite(phis[0]):
        return np.full((1, m), np.nan), np.array([np.nan])
    if not phis[0] > limit:
        return np.array(rows), np.array(phis)
    zero_correlation = ZERO_CORRELATION_FACTOR * m * EPS * math.sqrt(phis[0])
    active, signs = [], []
    L = np.zeros((0, 0))
    coef = np.zeros(0)
    recorded = True

    def record():
        row = np.zeros(m)
        row[active] = coef * inverse[active]
        rows.append(row)
        phis.append(r @ r)

    steps = 0
    while True:
        inactive = admissible.copy()
        inactive[active] = False
        if inactive.any():
            j = int(np.flatnonzero(inactive)[np.argmax(np.abs(c[inactive]))])
            cross = As[:, active].T @ As[:, j]
            diagonal = As[:, j] @ As[:, j]
            z = np.linalg.solve(L, cross) if active else np.zeros(0)
            pivot = diagonal - z @ z
            if pivot > COLLINEARITY_FACTOR * m * EPS * diagonal:
                k = len(active)
                L = np.block([[L, np.zeros((k, 1))], [z[None, :], np.array([[math.sqrt(pivot)]])]])
                active.append(j)
                signs.append(1.0 if c[j] >= 0 else -1.0)
                coef = np.append(coef, 0.0)
                if not recorded:
                    record()
                    recorded = True
            else:
                admissible[j] = False
        if not active:
            break
        C = np.max(np.abs(c[admissible])) if admissible.any() else 0.0
        if not C > zero_correlation or steps >= max_steps:
            break
        s = np.array(signs)
        t = np.linalg.solve(L, s)
        AA = 1.0 / math.sqrt(t @ t)
        w = AA * np.linalg.solve(L.T, t)
        u = As[:, active] @ w
        a = As.T @ u
        gamma, reaches_fit = C / AA, True
        for j in np.flatnonzero(admissible):
            if j in active:
                continue
            g = np.inf
            if AA - a[j] > 0:
                g = (C - c[j]) / (AA - a[j])
            if AA + a[j] > 0:
                g = min(g, (C + c[j]) / (AA + a[j]))
            g = max(g, 0.0)
            if g < gamma:
                gamma, reaches_fit = g, False
        rr, ru, uu = r @ r, r @ u, u @ u
        cut = np.inf
        if rr - gamma * (2 * ru - gamma * uu) <= limit:
            q = rr - limit
            cut = min(max(q / (ru + math.sqrt(max(ru * ru - uu * q, 0.0))), 0.0), gamma)
            at_cut = r - cut * u  # one Newton step on the recomputed residual
            slope = 2 * (at_cut @ u)
            if slope > 0:
                cut = min(max(cut + (at_cut @ at_cut - limit) / slope, 0.0), gamma)
        steps += 1
        step = min(cut, gamma)
        if step > 0:
            coef = coef + step * w
            r = r - step * u
            c = c - step * a
            recorded = False
        if cut <= gamma or reaches_fit:
            break
    if not recorded:
        record()
    return np.array(rows), np.array(phis)


# --------------------------------------------------------------------------
# Reconstruction.


def _restricted(Y, M, S):
    """The symmetric part of M on S, (M_sym Y) on S, and Yᵀ M Y."""
    block = M[np.ix_(S, S)]
    return 0.5 * (block + block.T), 0.5 * (M[S] @ Y + M[:, S].T @ Y), Y @ M @ Y


def _minimum_norm(G, h):
    if G.shape[0] == 0:
        return np.zeros(0)
    lam, V = np.linalg.eigh(G)
    floor = RANK_FACTOR * G.shape[0] * EPS * np.max(np.abs(lam))
    coords = V.T @ h
    keep = np.abs(lam) > floor
    coords[keep] /= lam[keep]
    coords[~keep] = 0.0
    return V @ coords


def reconstructed_index(Y, M, S):
    """φ_S: the index after reconstruction along S (minimum over f supported on S)."""
    S = list(S)
    G, h, phi_y = _restricted(np.asarray(Y, float), np.asarray(M, float), S)
    return phi_y - h @ _minimum_norm(G, h)


def reconstruct_along_reference(Y, M, positions):
    Y = np.asarray(Y, float)
    M = np.asarray(M, float)
    S = sorted(set(int(p) for p in positions))
    G, h, _ = _restricted(Y, M, S)
    f = np.zeros(Y.size)
    f[S] = _minimum_norm(G, h)
    return f, np.array(S, dtype=np.int64)


def smallest_reconstruction_reference(Y, M, limit, positions):
    """Exhaustive search by size within the budget, then greedy forward selection."""
    Y = np.asarray(Y, float)
    M = np.asarray(M, float)
    cand = sorted(set(int(p) for p in positions))
    c = len(cand)
    threshold = limit * (1 + LIMIT_SLACK)
    if c == 0 or not reconstructed_index(Y, M, cand) <= threshold:
        return [], []
    total = 0
    for s in range(1, c + 1):
        total += math.comb(c, s)
        if total > EXHAUSTIVE_BUDGET:
            chosen, phi = [], Y @ M @ Y
            while not phi <= threshold:
                trials = [(reconstructed_index(Y, M, chosen + [p]), p) for p in cand if p not in chosen]
                best_phi, best = min(trials, key=lambda t: (t[0], t[1]))
                if not best_phi < phi:
                    return [], []
                chosen.append(best)
                phi = best_phi
            return reconstruct_along_reference(Y, M, chosen)
        best = None
        for S in itertools.combinations(cand, s):
            phi = reconstructed_index(Y, M, S)
            if phi <= threshold and (best is None or phi < best[0]):
                best = (phi, S)
        if best is not None:
            return reconstruct_along_reference(Y, M, best[1])
    return [], []
