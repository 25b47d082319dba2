"""Training of PCA model records from normal operating data.

The record built here is what ``quorvel.pca`` reads: column means and
standard deviations, the eigen-decomposition of the correlation matrix, the
number of retained components and three control limits at 99 %.

References
----------
J. E. Jackson and G. S. Mudholkar, "Control procedures for residuals
associated with principal component analysis", Technometrics 21 (1979).
H. H. Yue and S. J. Qin, "Reconstruction-based fault identification using a
combined index", Ind. Eng. Chem. Res. 40 (2001).
"""

from __future__ import annotations

import math
import sys
from collections.abc import Sequence

import numpy as np

from .blas import sized_by_data
from .calibration import DEFAULT_BLOCKS, DEFAULT_CONFIDENCE, LIMIT_METHODS, calibrate, check_blocks, check_confidence
from .components import K_RULES, KChoice, by_parallel_analysis, by_press, by_share
from .errors import InputError
from .filtering import check_filter, choose_filter
from .lag_choice import AUTO_SHARES, MAX_AUTO_LAGS, choose_lags
from .blocks import block_edges
from .lags import check_lags, lag_column_names, lagged
from .missing import (
    DEFAULT_MAX_POINT_MISSING,
    DEFAULT_MAX_ROW_MISSING,
    EM_METHOD,
    check_missing_share,
    em_moments,
    warn_left_out,
)
from .record import (
    TIME_COLUMN,
    check_K,
    check_point_names,
    check_requestable,
    checked_record,
    describe,
    is_time_column,
)

__all__ = ["ALPHA", "control_limits", "describe", "train"]

#: Significance level of all three limits; the record's keys carry "_99".
ALPHA = 0.01

#: Training needs at least this many rows, whatever the number of columns.
MIN_ROWS = 10

#: The explained-variance share of the rule "share" when none is given.
DEFAULT_SHARE = 0.995

#: The rule that chooses K when neither K nor a share is given.
DEFAULT_K_RULE = "share"

#: How Kesi_99 is set when nothing else is asked for.
DEFAULT_LIMITS = "block-cv"

#: Below this |h0| the Jackson–Mudholkar power 1/h0 is replaced by its limit:
#: the power form loses all digits to cancellation long before h0 reaches 0.
H0_LIMIT_SWITCH = 1e-8

_EPS = np.finfo(float).eps


@sized_by_data
def train(
    X,
    point_names: Sequence[str] | None = None,
    share: float | None = None,
    K: int | None = None,
    *,
    lags: int | str = 0,
    k_rule: str | None = None,
    limits: str = DEFAULT_LIMITS,
    blocks: int = DEFAULT_BLOCKS,
    limit_confidence: float | None = DEFAULT_CONFIDENCE,
    max_row_missing: float = DEFAULT_MAX_ROW_MISSING,
    max_point_missing: float = DEFAULT_MAX_POINT_MISSING,
    filter: str | None = None,
) -> dict:
    """Build a PCA model record from normal operating data.

    Parameters
    ----------
    X : array_like or pandas.DataFrame, shape (n, p)
        One row per sample in time order, one column per base point; every
        value real and finite or missing (NaN, a blank cell), no column
        constant, p >= 2. Gaps are handled as :mod:`morvain.missing` says:
        the moments by EM, held-out rows filled by their conditional mean. A DataFrame's
        column names are the point names; a column named "time" (any case)
        holds sample times and is not a point, and the index is not read.
    point_names : sequence of p str, optional
        Names of the points, in column order. Default "x1" ... "xp" for an
        array; a DataFrame's own columns (given names must equal them).
        Every name must be one the historian can be asked for: a non-empty
        text without commas.
    share : float, optional
        Fraction of the total variance, in (0, 1], that the retained
        components must explain at least: K by the rule "share" (default
        share 0.995 when that rule is asked for without a share; with
        lags "auto" and no share, the level is chosen with L among
        :data:`morvain.lag_choice.AUTO_SHARES`).
    K : int, optional
        Number of retained components, 1 <= K <= m - 1. Overrides `share`
        and `k_rule`.
    lags : int or "auto", default 0
        Number of lags L of a dynamic model: the model's m = p·(L+1)
        columns are the augmented samples of :func:`morvain.lagged`, and it
        is trained on their n - L rows, which must number at least
        max(m + 1, 10). "auto" chooses L in 0 ... 4 from the training rows
        (see :mod:`morvain.lag_choice`; it needs the rows for `blocks`
        blocks) and records the evidence of every L (and share level) in
        ``lags_evidence``.
    k_rule : {"share", "press", "parallel"}, optional
        How K is chosen when it is not given (see :mod:`morvain.components`);
        default "share" when `share` is given, else DEFAULT_K_RULE.
    limits : {"block-cv", "theory"}, default "block-cv"
        "block-cv" raises the theoretical ``Kesi_99`` by the factor that
        leaves at most 1 % of the combined indices of held-out contiguous
        blocks above it, with confidence `limit_confidence` (never lowers
        it; see :mod:`morvain.calibration`); "theory" keeps the theoretical
        limit.
    blocks : int, default 10
        Contiguous blocks of the cross-validations ("block-cv" limits and the
        "press" rule); each needs at least 10 rows.
    limit_confidence : float in [0.5, 1) or None, default 0.9
        Confidence of the upper bound on the held-out 99th percentile that
        "block-cv" limits take; None takes the plain percentile.
    max_row_missing, max_point_missing : float in [0, 1), default 0.5
        Rows (augmented rows of a lagged model, named by their last sample)
        and points with a larger share of missing values are left out, with
        a :class:`morvain.missing.MissingDataWarning` naming them.
    filter : {None, "ewma:LAMBDA", "ewma:auto"}, default None
        The optional filter (:mod:`morvain.filtering`): the alarm judges an
        EWMA of phi / Kesi_99 of weight LAMBDA in (0, 1) against a limit of
        its own, calibrated on the held-out blocks ("auto" chooses LAMBDA
        from them); the record gains ``filter``, ``filter_lambda``,
        ``filter_limit``, ``filter_start`` and how they were made.
        ``Kesi_99`` stays the raw limit. Without a filter ``filter`` is None.

    Returns
    -------
    dict
        The model record, made of plain Python numbers and lists so that it
        can be written as JSON as it stands: ``Train_X_mean``,
        ``Train_X_std`` (length m), ``featValue`` (length m, descending),
        ``featVec`` (m rows of m numbers, column j the eigenvector of
        ``featValue[j]``), ``K`` (int), ``T2CUL_99``, ``QCUL_99``,
        ``Kesi_99``, and for the reader ``n_train`` (rows trained on),
        ``share`` (None unless the share decided K), ``explained_share``,
        ``point_names`` (the p base points), ``lags`` and ``column_names``
        (the m model columns; the base names when `lags` is 0), ``k_rule``
        and ``k_rule_note`` (how K was chosen, and the deciding figure),
        ``limit_method``, ``limit_factor`` (``Kesi_99`` over
        ``Kesi_99_theory``), ``cv_blocks`` (None for theoretical limits
        without a held-out estimate), ``Kesi_99_theory``,
        ``expected_false_alarm_rate`` and ``expected_false_alarm_basis``
        ("held-out blocks", or "nominal" when the rows are too few for the
        blocks), ``limit_confidence``, ``limit_quantile`` (the plain held-out
        percentile, as a factor), ``cv_effective_rows`` and ``limit_basis``
        (how the factor was made, in words). Only when X has gaps:
        ``missing_method``, ``missing_share`` (per base point, of the rows
        kept), ``missing_cells``, ``points_left_out``, ``rows_left_out``
        (row indices of X), ``max_row_missing`` and ``max_point_missing``.

    Raises
    ------
    ValueError
        When X, the names, the share, K, the rule, the lags or the blocks are
        unusable; the message names the row, the column or the bound that was
        violated.

    Examples
    --------
    >>> rng = np.random.default_rng(0)
    >>> t = rng.normal(size=(200, 1))
    >>> X = np.hstack([t, 2 * t, -t]) + 0.1 * rng.normal(size=(200, 3))
    >>> record = train(X, ["a", "b", "c"])
    >>> record["K"], len(record["featVec"])
    (1, 3)
    """
    X, point_names = _frame_points(X, point_names)
    X = _as_matrix(X)
    n, p = X.shape
    names = check_point_names(point_names, p)
    for j, name in enumerate(names):
        # A model the monitor cannot fetch its points for is of no use.
        check_requestable(name, f"point name {name!r} (index {j})")
    auto = isinstance(lags, str) and lags == "auto"
    if isinstance(lags, str) and not auto:
        raise InputError(f"lags must be an integer >= 0 or 'auto', got {lags!r}")
    lags = 0 if auto else check_lags(lags)
    _check_finite(X, names)
    max_row_missing = check_missing_share(max_row_missing, "max_row_missing")
    max_point_missing = check_missing_share(max_point_missing, "max_point_missing")
    gaps = bool(np.isnan(X).any())
    points_left_out: list = []
    if gaps:
        point_missing = np.isnan(X).mean(axis=0)
        keep = point_missing <= max_point_missing
        points_left_out = [name for name, k in zip(names, keep) if not k]
        if keep.sum() < 2:
            raise InputError(
                f"only {int(keep.sum())} of {p} points have at most {100 * max_point_missing:g} % of their values "
                "missing; training needs at least 2"
            )
        X, names = X[:, keep], [name for name, k in zip(names, keep) if k]
        n, p = X.shape
    for j, name in enumerate(names):
        # Compare values rather than test std == 0: the mean of identical
        # values can be off by one ulp, which leaves a tiny nonzero std.
        present = X[:, j][~np.isnan(X[:, j])]
        if np.all(present == present[0]):
            raise InputError(
                f"column {name!r} (index {j}) is constant ({float(present[0])!r}); "
                "a constant variable cannot be standardised"
            )
    m = p * (lags + 1)
    rows = n - lags
    need = max(m + 1, MIN_ROWS)
    if rows < need:
        if lags:
            raise InputError(
                f"X has {_count(n, 'row')}; with lags = {lags} that leaves {_count(rows, 'row')} of {m} "
                f"augmented columns, and training needs at least {need} (so at least {need + lags} rows of X, "
                f"or fewer lags)"
            )
        raise InputError(
            f"X has {_count(n, 'row')}; training needs at least {MIN_ROWS} rows and more "
            f"rows than columns (here {m} columns, so at least {need} rows)"
        )
    rule = _check_rule(k_rule, share, K)
    # lags 'auto' chooses the share level with L unless one is asked for
    joint_share = auto and rule == "share" and share is None
    if rule == "given":
        K = check_K(K, m)
    elif rule == "share":
        share = _check_share(DEFAULT_SHARE if share is None else share)
    if limits not in LIMIT_METHODS:
        raise InputError(f"limits must be one of {', '.join(map(repr, LIMIT_METHODS))}, got {limits!r}")
    limit_confidence = check_confidence(limit_confidence)
    filter_asked = check_filter(filter)
    _check_scale(X, names)

    def choose_K(A, eigval=None) -> KChoice:
        rows, m = A.shape
        if rule == "given":
            return KChoice(check_K(K, m), "given", f"K = {K} given")
        if eigval is None:
            eigval = decompose(A)[2]
        if rule == "share":
            return by_share(eigval, share)
        if rule == "press":
            return by_press(A, check_blocks(blocks, rows, m, max(m + 1, MIN_ROWS)), decompose)
        return by_parallel_analysis(eigval, rows)

    lag_choice = None
    if auto:
        lag_choice = _choose_lags(X, choose_K, blocks, limit_confidence, max_row_missing, joint_share)
        lags = lag_choice.lags
        if joint_share:
            share = lag_choice.chosen["share"]
        m, rows = p * (lags + 1), n - lags
        need = max(m + 1, MIN_ROWS)

    A = lagged(X, lags)
    rows_left_out: list = []
    if gaps:
        row_missing = np.isnan(A).mean(axis=1)
        kept = row_missing <= max_row_missing
        rows_left_out = [int(r) + lags for r in np.flatnonzero(~kept)]
        A = A[kept]
        rows = A.shape[0]
        if rows < need:
            raise InputError(
                f"{rows} rows are left with at most {100 * max_row_missing:g} % of their cells missing; "
                f"training needs at least {need}"
            )
        warn_left_out(points_left_out, rows_left_out, max_point_missing, max_row_missing)
    mean, std, eigval, eigvec = decompose(A)
    total = eigval.sum()
    choice = choose_K(A, eigval)
    K = choice.K
    _check_rank(eigval, K, rows)

    theory = control_limits(eigval, K, rows)
    kesi = theory["Kesi_99"]
    factor, rate, basis, used_blocks = 1.0, ALPHA, "nominal", None
    margin = {"limit_confidence": None, "limit_quantile": None, "cv_effective_rows": None}
    limit_basis = "theoretical (Yue and Qin)"
    if limits == "block-cv":
        used_blocks = check_blocks(blocks, rows, m, need)
        calibration = calibrate(A, K, used_blocks, ALPHA, decompose, control_limits, limit_confidence)
        factor = calibration.factor
        kesi = factor * theory["Kesi_99"]
        rate, basis = calibration.rate_above(factor), "held-out blocks"
        margin = {
            "limit_confidence": limit_confidence,
            "limit_quantile": calibration.quantile,
            "cv_effective_rows": calibration.effective_rows,
        }
        limit_basis = calibration.basis(ALPHA)
    else:
        # Theoretical limits keep their value; the held-out blocks still say
        # what they are worth, when the rows allow it.
        try:
            used_blocks = check_blocks(blocks, rows, m, need)
            calibration = calibrate(A, K, used_blocks, ALPHA, decompose, control_limits, None)
            rate, basis = calibration.rate_above(1.0), "held-out blocks"
        except ValueError:
            used_blocks = None
    filter_keys = {"filter": None}
    if filter_asked is not None:
        filter_keys = _filter_keys(filter_asked, X, A, lags, K, used_blocks,
                                   calibration if used_blocks is not None else None, factor, limit_confidence)

    return checked_record(
        {
            "Train_X_mean": mean,
            "Train_X_std": std,
            "featValue": eigval,
            "featVec": eigvec,
            "K": int(K),
            "T2CUL_99": theory["T2CUL_99"],
            "QCUL_99": theory["QCUL_99"],
            "Kesi_99": kesi,
            "n_train": int(rows),
            "share": share if rule == "share" else None,
            "explained_share": float(eigval[:K].sum() / total),
            "point_names": list(names),
            "lags": lags,
            "lags_rule": "auto" if auto else "given",
            "lags_note": lag_choice.note if auto else f"L = {lags} given",
            "lags_evidence": lag_choice.evidence if auto else None,
            "column_names": lag_column_names(names, lags),
            "k_rule": choice.rule,
            "k_rule_note": choice.note,
            "limit_method": limits,
            "limit_factor": factor,
            "cv_blocks": used_blocks,
            "Kesi_99_theory": theory["Kesi_99"],
            "expected_false_alarm_rate": rate,
            "expected_false_alarm_basis": basis,
            **margin,
            "limit_basis": limit_basis,
            **filter_keys,
            **(_gap_keys(A, names, lags, points_left_out, rows_left_out, max_row_missing, max_point_missing)
               if gaps else {}),
        }
    )


def _filter_keys(asked, X, A, lags, K, used_blocks, calibration, factor, confidence) -> dict:
    """The filter's record keys (:mod:`morvain.filtering`), from the held-out blocks of the calibration."""
    if used_blocks is None:
        raise InputError("the filter's limit is calibrated on held-out blocks, and the rows are too few for them; "
                         "use fewer blocks, more rows, or no filter")
    faults = None
    if asked[1] == "auto":
        from .lag_choice import NOISE_SEED, held_out_scores

        p = X.shape[1]
        noise = np.random.default_rng(NOISE_SEED).standard_normal(A.shape[0] + lags)
        sigma = np.nanstd(X, axis=0, ddof=1)
        _, _, faults = held_out_scores(A, p, lags, K, sigma, used_blocks, decompose, control_limits, noise, ALPHA)
    edges = block_edges(A.shape[0], used_blocks)
    return choose_filter(asked, calibration.ratios, edges, factor, ALPHA, confidence, faults).keys


def _gap_keys(A, names, lags, points_left_out, rows_left_out, max_row, max_point) -> dict:
    """The record's account of the gaps it was trained with."""
    p = len(names)
    missing = np.isnan(A)
    # a base point's share in the kept rows: its current copy, column j
    share = missing[:, :p].mean(axis=0)
    return {
        "missing_method": EM_METHOD,
        "missing_share": [float(v) for v in share],
        "missing_cells": int(missing[:, :p].sum()),
        "points_left_out": list(points_left_out),
        "rows_left_out": list(rows_left_out),
        "max_row_missing": max_row,
        "max_point_missing": max_point,
    }


def _choose_lags(X: np.ndarray, choose_K, blocks, confidence, max_row_missing, joint_share=False):
    """The lag choice of :mod:`morvain.lag_choice`, over the L the rows allow
    (with gaps: the augmented rows within `max_row_missing`); with
    `joint_share`, jointly with the share level among AUTO_SHARES."""
    n, p = X.shape
    gaps = bool(np.isnan(X).any())
    largest = 0
    for L in range(1, MAX_AUTO_LAGS + 1):
        m, rows = p * (L + 1), n - L
        if gaps:
            rows = int(np.count_nonzero(np.isnan(lagged(X, L)).mean(axis=1) <= max_row_missing))
        try:
            check_blocks(blocks, rows, m, max(m + 1, MIN_ROWS))
        except ValueError:
            break
        largest = L
    try:
        check_blocks(blocks, n, p, max(p + 1, MIN_ROWS))
    except ValueError as exc:
        raise InputError(f"lags 'auto' compares the lags on held-out blocks: {exc}") from None

    def K_of(A):
        if joint_share:
            eigval = decompose(A)[2]
            return [(c.K, c.note, level) for level in AUTO_SHARES for c in [by_share(eigval, level)]]
        choice = choose_K(A)
        return [(choice.K, choice.note, None)]

    return choose_lags(X, largest, K_of, blocks, ALPHA, confidence, decompose, control_limits, max_row_missing)


def _check_rule(k_rule, share, K) -> str:
    if K is not None:
        return "given"
    if k_rule is None:
        return "share" if share is not None else DEFAULT_K_RULE
    if k_rule not in K_RULES:
        raise InputError(f"k_rule must be one of {', '.join(map(repr, K_RULES))}, got {k_rule!r}")
    if share is not None and k_rule != "share":
        raise InputError(f"share decides K only under the rule 'share', not {k_rule!r}")
    return k_rule


def decompose(A: np.ndarray):
    """Means, standard deviations and the sorted, signed eigenpairs of A's correlation matrix.

    Missing values (NaN) take the EM moments of :mod:`morvain.missing`;
    complete data the plain ones.
    """
    n, m = A.shape
    if np.isnan(A).any():
        mean, cov, _ = em_moments(A)
        std = np.sqrt(np.diag(cov))
        R = cov / np.outer(std, std)
    else:
        mean = A.mean(axis=0)
        std = A.std(axis=0, ddof=1)
        Z = (A - mean) / std
        R = Z.T @ Z / (n - 1)
    return (mean, std, *eigenpairs(R))


def eigenpairs(R: np.ndarray):
    """The eigenvalues of a correlation matrix R, descending, and their signed eigenvectors."""
    m = R.shape[0]
    R = (R + R.T) / 2  # exact symmetry for eigh; rounding made it inexact

    eigval, eigvec = np.linalg.eigh(R)
    order = np.argsort(eigval)[::-1]
    # R is a Gram matrix, so negative eigenvalues can only be rounding.
    eigval = np.clip(eigval[order], 0.0, None)
    eigvec = eigvec[:, order]
    # A fixed sign per eigenvector makes retraining on the same data give the
    # same record, whatever sign LAPACK happened to return.
    lead = np.argmax(np.abs(eigvec), axis=0)
    signs = np.where(eigvec[lead, np.arange(m)] < 0, -1.0, 1.0)
    return eigval, eigvec * signs


def _check_rank(eigval: np.ndarray, K: int, n: int) -> None:
    m = eigval.shape[0]
    # Eigenvalues at or below this are indistinguishable from zero: the
    # error of R and of eigh is of order max(n, m) * eps * largest eigenvalue.
    zero_tol = max(n, m) * _EPS * eigval[0]
    rank = int(np.count_nonzero(eigval > zero_tol))
    # Both a zero retained eigenvalue and an empty residual space make the
    # monitoring matrices singular, so refuse them here, with the remedy.
    remedy = f"use K at most {rank - 1}" if rank > 1 else "remove collinear columns"
    if eigval[K - 1] <= zero_tol:
        raise InputError(
            f"component {K} has eigenvalue {eigval[K - 1]:.3g}, which is zero up to "
            f"rounding: the data span only {rank} independent directions; {remedy}"
        )
    if eigval[K:].sum() <= zero_tol * (m - K):
        raise InputError(
            f"the residual space after {K} components carries no variance (the "
            f"data span only {rank} independent directions), so the SPE limit "
            f"would be zero; {remedy}"
        )


def control_limits(featValue: Sequence[float], K: int, n: int) -> dict:
    """The three 99 % control limits of a PCA model.

    Parameters
    ----------
    featValue : sequence of float, length m
        Eigenvalues of the training correlation matrix, descending, >= 0.
    K : int
        Number of retained components, 1 <= K < m.
    n : int
        Number of training rows, n > K.

    Returns
    -------
    dict
        ``T2CUL_99`` (Hotelling's T² by the F distribution), ``QCUL_99``
        (SPE by Jackson and Mudholkar) and ``Kesi_99`` (combined index by Yue
        and Qin), as Python floats.

    Raises
    ------
    ValueError
        For K or n out of range, a residual space without variance, or a
        residual spectrum for which the Jackson–Mudholkar expression has no
        real value.
    """
    lam = np.asarray(featValue, dtype=float)
    if lam.ndim != 1 or not np.all(np.isfinite(lam)) or np.any(lam < 0):
        raise InputError(f"featValue must be a list of finite eigenvalues >= 0, got {featValue!r}")
    if isinstance(K, bool) or not isinstance(K, (int, np.integer)):
        raise InputError(f"K must be an integer, got {K!r}")
    m = lam.shape[0]
    if not 1 <= K < m:
        raise InputError(f"K = {K} is out of range: with {m} eigenvalues K must be between 1 and {m - 1}")
    if n <= K:
        raise InputError(f"n = {n} training rows are too few for K = {K}; n must exceed K")
    residual = lam[K:]
    theta1, theta2, theta3 = (float(np.sum(residual**i)) for i in (1, 2, 3))
    if not theta1 > 0:
        raise InputError(f"the residual space after {K} components carries no variance")

    # scipy.stats takes most of a second to import, and only training needs
    # it: every other command line starts without it.
    from scipy import stats

    q = 1 - ALPHA
    T2 = K * (n * n - 1) / (n * (n - K)) * float(stats.f.ppf(q, K, n - K))

    z = float(stats.norm.ppf(q))
    h0 = 1 - 2 * theta1 * theta3 / (3 * theta2**2)
    if abs(h0) < H0_LIMIT_SWITCH:
        Q = theta1 * math.exp(z * math.sqrt(2 * theta2) / theta1 - theta2 / theta1**2)
    else:
        # The signed h0 in the first term matters: for h0 < 0 the power
        # transform reverses order, and |h0| would give a lower quantile.
        base = z * h0 * math.sqrt(2 * theta2) / theta1 + 1 + theta2 * h0 * (h0 - 1) / theta1**2
        if not base > 0:
            raise InputError(
                f"the Jackson–Mudholkar SPE limit has no value for this residual "
                f"spectrum (h0 = {h0:.6g}, base {base:.6g} <= 0); choose another K"
            )
        Q = theta1 * base ** (1 / h0)

    # Yue and Qin: phi = T2/T2CUL + SPE/QCUL is approximated by g * chi2(h),
    # matching its first two moments.
    first = K / T2 + theta1 / Q
    second = K / T2**2 + theta2 / Q**2
    g = second / first
    h = first**2 / second
    kesi = g * float(stats.chi2.ppf(q, h))

    for key, value in (("T2CUL_99", T2), ("QCUL_99", Q), ("Kesi_99", kesi)):
        if not (math.isfinite(value) and value > 0):
            raise InputError(f"{key} came out as {value!r}; the eigenvalues {list(lam)} give no usable limit")
    return {"T2CUL_99": float(T2), "QCUL_99": float(Q), "Kesi_99": float(kesi)}


def _frame_points(X, point_names):
    """(values, point names) of a DataFrame, or X and point_names as given.

    The columns name the points, so that the model's points are the
    historian's; a "time" column is the samples' times, as in a training
    file. Values are read column by column so that a bad one is named.
    """
    pandas = sys.modules.get("pandas")  # not loaded: X cannot be a DataFrame
    if pandas is None or not isinstance(X, pandas.DataFrame):
        return X, point_names
    keep = [j for j, column in enumerate(X.columns) if not is_time_column(column)]
    for j in keep:
        if not isinstance(X.columns[j], str):
            raise InputError(
                f"the DataFrame's column at position {j} is named {X.columns[j]!r}, not by a text; "
                "name the columns by their points (or pass an array for points x1 ... xp)"
            )
    names = [X.columns[j] for j in keep]
    if point_names is not None:
        given = [point_names] if isinstance(point_names, str) else list(point_names)
        if given != names:
            raise InputError(
                f"point_names {given!r} differ from the DataFrame's columns {names!r}; "
                "a DataFrame names its points by its columns, so leave point_names out"
            )
    columns = []
    for j, name in zip(keep, names):
        column = X.iloc[:, j]
        if column.dtype.kind == "c":
            raise InputError(f"column {name!r} holds complex numbers; training needs real values")
        if column.dtype.kind in "mM":
            # Converted, they would be nanosecond counts: numbers, but no measurements.
            raise InputError(
                f"column {name!r} holds times, not numbers; only a column named {TIME_COLUMN!r} "
                "is taken for the sample times"
            )
        try:
            columns.append(column.to_numpy(dtype=float, na_value=np.nan))
        except (TypeError, ValueError):
            raise InputError(f"column {name!r} holds values that are not numbers") from None
    values = np.column_stack(columns) if columns else np.empty((len(X), 0))
    return values, names


def _as_matrix(X) -> np.ndarray:
    try:
        A = np.asarray(X)
    except (TypeError, ValueError) as exc:
        raise InputError(f"X must be a 2-D array of numbers: {exc}") from None
    # float() of a complex value drops its imaginary part with a mere
    # warning; a model of the real parts alone would be silently wrong.
    if np.iscomplexobj(A) or (A.dtype == object and any(isinstance(v, complex) for v in A.flat)):
        raise InputError("X holds complex numbers; training needs real values")
    try:
        A = A.astype(float)
    except (TypeError, ValueError) as exc:
        raise InputError(f"X must be a 2-D array of numbers: {exc}") from None
    if A.ndim != 2:
        raise InputError(f"X must be 2-D (rows of samples), got {A.ndim} dimensions with shape {A.shape}")
    if A.shape[1] < 2:
        raise InputError(f"X has {_count(A.shape[1], 'column')}; training needs at least 2 variables")
    return A


def _count(k: int, noun: str) -> str:
    return f"{k} {noun}" + ("" if k == 1 else "s")


def _check_finite(X: np.ndarray, names: Sequence[str]) -> None:
    # NaN is a missing value; only an infinite one is refused
    bad = np.argwhere(np.isinf(X))
    if bad.size:
        i, j = (int(v) for v in bad[0])
        raise InputError(
            f"X row {i}, column {names[j]!r} (index {j}): value {float(X[i, j])!r} is not finite"
            + (f" ({len(bad)} infinite values in all)" if len(bad) > 1 else "")
        )


def _check_scale(X: np.ndarray, names: Sequence[str]) -> None:
    """Refuse columns whose squared deviations leave the floating-point range.

    The standard deviation sums squared deviations from the mean. Beyond
    about 1e154 the squares overflow and the column standardises to zeros (a
    rank problem only in appearance); below about 1e-154 they underflow to
    zero or to a handful of subnormal digits.
    """
    n = X.shape[0]
    with np.errstate(over="ignore", invalid="ignore"):
        spread = np.nanmax(np.abs(X - np.nanmean(X, axis=0)), axis=0)
    big = math.sqrt(np.finfo(float).max / n)
    small = math.sqrt(np.finfo(float).tiny)
    for j, name in enumerate(names):
        if not spread[j] <= big:
            raise InputError(
                f"column {name!r} (index {j}): its values (up to {float(np.nanmax(np.abs(X[:, j]))):.3g} in size) "
                "overflow floating point when squared for the standard deviation; rescale the column"
            )
        if spread[j] < small:
            raise InputError(
                f"column {name!r} (index {j}): its deviations from the mean (at most {float(spread[j]):.3g}) "
                "underflow floating point when squared for the standard deviation; rescale the column"
            )


def _check_share(share) -> float:
    if isinstance(share, bool) or not isinstance(share, (int, float, np.floating, np.integer)):
        raise InputError(f"share must be a number in (0, 1], got {share!r}")
    share = float(share)
    if not 0 < share <= 1:
        raise InputError(f"share = {share!r} is out of range: it must be in (0, 1]")
    return share
