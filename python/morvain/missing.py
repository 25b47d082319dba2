"""Missing values: the moments of training data with gaps, and samples with
some points missing estimated and limited under a model.

Training. The mean and the covariance of rows with gaps are the maximum
likelihood estimates of the multivariate normal model by the EM algorithm
(Dempster, Laird and Rubin 1977; Little and Rubin, "Statistical analysis
with missing data"): each row's missing cells are replaced by their
conditional mean given the row's present cells under the current mean and
covariance, the covariance gets the conditional covariance of the filled
cells added, and the two steps repeat until the moments stop moving. Why
this one: Folch-Fortuny, Arteaga and Ferrer, "PCA model building with
missing data: new proposals and a comparative study", Chemom. Intell. Lab.
Syst. 146 (2015), find the conditional-mean methods (trimmed score
regression with all components is the conditional mean) the most accurate
for the model's moments, and the full-covariance form needs no K, so the
K rules, which need the eigenvalues, run on its result unchanged. The
standard deviations (n − 1 denominator, as for complete data), the
correlation matrix and its eigenstructure follow from these moments as in
:func:`morvain.training.decompose`.

Scoring. A sample's missing values are estimated by the conditional mean
given its present values under the model (conditional mean replacement,
Nelson, Taylor and MacGregor 1996; Arteaga and Ferrer, "Dealing with
missing data in MSPC: several methods, different interpretations, some
examples", J. Chemometrics 16, 2002), in standardised units
ẑ_M = R_MO R_OO⁻¹ z_O, R the model's correlation matrix P Λ Pᵀ. The filled
sample's combined index is a quadratic form z_Oᵀ Gᵀ Φ G z_O of the present
values, z_O ~ N(0, R_OO) for a normal sample, so its 99 % limit is the Yue
and Qin approximation g · χ²₀.₉₉(h) of that form, with tr(Φ C) and
tr((Φ C)²) of the filled sample's covariance C = G R_OO Gᵀ, taken per
pattern of missing points: the same rule that gives the complete sample's
theoretical ``Kesi_99`` (C = R). The model's held-out factor multiplies
it, since training calibrates that factor on held-out rows scored the same
way, gaps and their own limits included.
"""

from __future__ import annotations

import warnings

import numpy as np

from .errors import InputError

__all__ = [
    "DEFAULT_MAX_POINT_MISSING",
    "DEFAULT_MAX_ROW_MISSING",
    "EM_MAX_ITERATIONS",
    "EM_TOLERANCE",
    "MissingDataWarning",
    "check_missing_share",
    "em_moments",
    "fill_standardised",
    "pattern_limits",
]

#: A training row with a larger share of its cells missing is left out: its
#: few present cells say little, and its filled cells mostly repeat the model.
DEFAULT_MAX_ROW_MISSING = 0.5

#: A point with a larger share of its training values missing is left out:
#: its correlations would rest on a minority of the rows.
DEFAULT_MAX_POINT_MISSING = 0.5

#: EM stops when no standardised mean or covariance entry moves by more than this.
EM_TOLERANCE = 1e-9

#: EM gives up refining after this many steps (its moments are then as close as they got).
EM_MAX_ITERATIONS = 500

#: What the record says of the training method.
EM_METHOD = "EM (conditional mean under the multivariate normal model), Folch-Fortuny et al. 2015"


class MissingDataWarning(UserWarning):
    """Training rows or points with too many missing values were left out."""


def check_missing_share(value, what: str) -> float:
    """`value` as a share of missing values a row, a point or a sample may
    have, in [0, 1) (0: none at all; 1 would allow a row of nothing but
    gaps); InputError naming `what` otherwise."""
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise InputError(f"{what} must be a number in [0, 1), got {value!r}")
    if not 0 <= float(value) < 1:
        raise InputError(f"{what} = {value!r} is out of range: it must be in [0, 1)")
    return float(value)


def _patterns(missing: np.ndarray):
    """(unique patterns, inverse index) of a boolean missing mask, rows as patterns."""
    patterns, inverse = np.unique(missing, axis=0, return_inverse=True)
    return patterns, inverse.reshape(-1)


def em_moments(A: np.ndarray) -> tuple[np.ndarray, np.ndarray, int]:
    """(mean, covariance with n − 1 denominator, EM steps) of A with NaN gaps.

    Every column needs at least two present values and a spread; every row
    at least one present value. Each step's regressions of the missing on
    the present cells come from the precision matrix Ω = Σ⁻¹ (the
    conditional mean μ_M − Ω_MM⁻¹ Ω_MO (z_O − μ_O), the conditional
    covariance Ω_MM⁻¹), solved for all rows with as many gaps at once: a
    system the size of a row's gaps rather than of its present values, and
    no loop over the rows' patterns, which are nearly as many as the rows
    when gaps fall at random. A covariance too ill-conditioned to invert
    safely takes the regressions pattern by pattern instead.
    """
    n, m = A.shape
    missing = np.isnan(A)
    # work in the present values' own units: keeps the solves well scaled
    centre = np.nanmean(A, axis=0)
    scale = np.nanstd(A, axis=0, ddof=1)
    Z = (A - centre) / scale
    filled = np.where(missing, 0.0, Z)
    mean = filled.mean(axis=0)
    cov = np.cov(filled, rowvar=False, bias=True)
    patterns, inverse = _patterns(missing)
    groups = [np.flatnonzero(inverse == k) for k in range(len(patterns))]
    by_count = _rows_by_gap_count(missing)
    steps = 0
    for steps in range(1, EM_MAX_ITERATIONS + 1):
        if np.linalg.cond(cov) < _MAX_PRECISION_CONDITION:
            extra = _precision_e_step(Z, missing, mean, cov, filled, by_count)
        else:
            extra = _pattern_e_step(Z, mean, cov, filled, patterns, groups)
        new_mean = filled.mean(axis=0)
        D = filled - new_mean
        new_cov = (D.T @ D + extra) / n
        new_cov = (new_cov + new_cov.T) / 2
        moved = max(float(np.max(np.abs(new_mean - mean))), float(np.max(np.abs(new_cov - cov))))
        mean, cov = new_mean, new_cov
        if moved < EM_TOLERANCE:
            break
    mean = centre + scale * mean
    cov = cov * np.outer(scale, scale) * n / (n - 1)
    return mean, cov, steps


#: Past this condition number the covariance is not inverted whole (its
#: inverse would lose most of its digits) and each pattern's present cells
#: are solved on their own.
_MAX_PRECISION_CONDITION = 1e10


def _rows_by_gap_count(missing: np.ndarray) -> list:
    """(rows, their missing columns as a (rows, q) array) for each number q > 0 of gaps in a row."""
    count = missing.sum(axis=1)
    out = []
    for q in np.unique(count[count > 0]):
        rows = np.flatnonzero(count == q)
        out.append((rows, np.nonzero(missing[rows])[1].reshape(len(rows), int(q))))
    return out


def _precision_e_step(Z, missing, mean, cov, filled, by_count) -> np.ndarray:
    """One E step by the precision matrix: fills `filled`'s gaps, returns the
    summed conditional covariances of the filled cells."""
    m = cov.shape[0]
    omega = np.linalg.inv(cov)
    omega = (omega + omega.T) / 2
    # row i of V is Ω d_i, d_i the row's deviations with its gaps at 0: at a
    # missing cell that is Ω_MO (z_O − μ_O)
    V = np.where(missing, 0.0, Z - mean) @ omega
    extra = np.zeros(m * m)
    for rows, miss in by_count:
        C = np.linalg.inv(omega[miss[:, :, None], miss[:, None, :]])  # conditional covariances (rows, q, q)
        v = np.take_along_axis(V[rows], miss, axis=1)
        filled[rows[:, None], miss] = mean[miss] - np.einsum("rij,rj->ri", C, v)
        flat = (miss[:, :, None] * m + miss[:, None, :]).ravel()
        extra += np.bincount(flat, weights=C.ravel(), minlength=m * m)
    return extra.reshape(m, m)


def _pattern_e_step(Z, mean, cov, filled, patterns, groups) -> np.ndarray:
    """One E step pattern by pattern, each regression on its present cells."""
    m = cov.shape[0]
    extra = np.zeros((m, m))
    for pattern, rows in zip(patterns, groups):
        if not pattern.any():
            continue
        miss, seen = np.flatnonzero(pattern), np.flatnonzero(~pattern)
        S_oo = cov[np.ix_(seen, seen)]
        S_mo = cov[np.ix_(miss, seen)]
        try:
            B = np.linalg.solve(S_oo, S_mo.T).T  # regression of the missing on the present
        except np.linalg.LinAlgError:
            raise InputError(
                "the present values of the rows with gaps are collinear (their covariance is singular), so "
                f"the gaps of columns {', '.join(map(str, miss))} cannot be estimated; remove collinear columns"
            ) from None
        block = Z[np.ix_(rows, seen)] - mean[seen]
        filled[np.ix_(rows, miss)] = mean[miss] + block @ B.T
        extra[np.ix_(miss, miss)] += len(rows) * (cov[np.ix_(miss, miss)] - B @ S_mo.T)
    return extra


def fill_standardised(Z: np.ndarray, R: np.ndarray) -> np.ndarray:
    """Z (standardised rows, NaN where missing) with each gap replaced by its
    conditional mean given the row's present values under correlation R.

    A row with no present value stays NaN.
    """
    Z = np.array(Z, dtype=float)
    missing = np.isnan(Z)
    if not missing.any():
        return Z
    some = missing.any(axis=1)
    patterns, inverse = _patterns(missing[some])
    at = np.flatnonzero(some)
    for k, pattern in enumerate(patterns):
        rows = at[inverse == k]
        miss, seen = np.flatnonzero(pattern), np.flatnonzero(~pattern)
        if seen.size == 0:
            continue
        B = np.linalg.solve(R[np.ix_(seen, seen)], R[np.ix_(seen, miss)])
        Z[np.ix_(rows, miss)] = Z[np.ix_(rows, seen)] @ B
    return Z


def pattern_limits(missing: np.ndarray, eigval: np.ndarray, eigvec: np.ndarray, K: int, T2: float, Q: float,
                   alpha: float) -> np.ndarray:
    """The theoretical (1 − alpha) limit of the combined index of each row's
    filled sample, for the rows' patterns of missing columns (True: missing).

    Rows without gaps get NaN: the model's own ``Kesi_99`` (the same rule
    with C = R) is theirs, and is taken as it stands so that complete
    samples keep its exact bits.
    """
    from scipy.special import chdtri  # only samples with gaps need it

    missing = np.asarray(missing, dtype=bool)
    out = np.full(missing.shape[0], np.nan)
    some = missing.any(axis=1)
    if not some.any():
        return out
    lam = np.asarray(eigval, dtype=float)
    P = np.asarray(eigvec, dtype=float)
    R = (P * lam) @ P.T
    weights = np.empty_like(lam)
    weights[:K] = 1.0 / (np.where(lam[:K] > 0, lam[:K], np.inf) * T2)
    weights[K:] = 1.0 / Q
    Phi = (P * weights) @ P.T
    patterns, inverse = _patterns(missing[some])
    limits = np.empty(len(patterns))
    for k, pattern in enumerate(patterns):
        miss, seen = np.flatnonzero(pattern), np.flatnonzero(~pattern)
        if seen.size == 0:
            limits[k] = np.nan
            continue
        G = np.zeros((len(lam), seen.size))
        G[seen, np.arange(seen.size)] = 1.0
        G[miss] = np.linalg.solve(R[np.ix_(seen, seen)], R[np.ix_(seen, miss)]).T
        C = G @ R[np.ix_(seen, seen)] @ G.T
        PC = Phi @ C
        first = float(np.trace(PC))
        second = float(np.sum(PC * PC.T))
        limits[k] = second / first * float(chdtri(first**2 / second, alpha))
    out[some] = limits[inverse]
    return out


def warn_left_out(points: list, rows: list, max_point: float, max_row: float) -> None:
    """One warning naming the points and rows that training left out."""
    parts = []
    if points:
        parts.append(f"{len(points)} point(s) with more than {100 * max_point:g} % of their values missing: "
                     + ", ".join(points))
    if rows:
        shown = ", ".join(str(r) for r in rows[:20]) + (f" ... ({len(rows)} in all)" if len(rows) > 20 else "")
        parts.append(f"{len(rows)} row(s) with more than {100 * max_row:g} % of their cells missing: rows {shown}")
    if parts:
        warnings.warn("training left out " + "; ".join(parts) + " (record keys points_left_out, rows_left_out)",
                      MissingDataWarning, stacklevel=4)
