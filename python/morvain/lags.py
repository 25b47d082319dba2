"""The column layout of lagged (dynamic) PCA models.

A model with L lags monitors the augmented sample of time t,

    [x_t, x_(t-1), ..., x_(t-L)],

the m base points of the current sample first, then the same m points one
sample earlier, and so on: block j holds the base points in model order,
lagged by j samples (Ku, Storer and Georgakis, "Disturbance detection and
isolation by dynamic principal component analysis", Chemom. Intell. Lab.
Syst. 30, 1995). To ``quorvel.pca`` such a model is an ordinary model of
m·(L+1) variables; the trainer, the monitoring run and anyone building a
window by hand use :func:`lagged` so that there is one definition of the
layout.
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np

from .errors import InputError

__all__ = ["check_lags", "lag_column_names", "lagged"]


def check_lags(lags, what: str = "lags") -> int:
    """`lags` as an int, or ValueError when it is not an integer >= 0."""
    if isinstance(lags, bool) or not isinstance(lags, (int, np.integer)):
        raise InputError(f"{what} must be an integer >= 0, got {lags!r}")
    if lags < 0:
        raise InputError(f"{what} = {int(lags)} is out of range: it must be 0 or more")
    return int(lags)


def lag_column_names(point_names: Sequence[str], lags: int) -> list[str]:
    """Names of the augmented columns: the base names, then "<point>[t-j]".

    >>> lag_column_names(["FI101", "TI102"], 2)
    ['FI101', 'TI102', 'FI101[t-1]', 'TI102[t-1]', 'FI101[t-2]', 'TI102[t-2]']
    """
    lags = check_lags(lags)
    names = list(point_names)
    return names + [f"{name}[t-{j}]" for j in range(1, lags + 1) for name in names]


def lagged(X, L: int) -> np.ndarray:
    """The augmented matrix of `X` with `L` lags.

    Parameters
    ----------
    X : array_like, shape (n, m)
        Samples in time order, one column per base point.
    L : int
        Number of lags, 0 <= L < n.

    Returns
    -------
    numpy.ndarray, shape (n - L, m * (L + 1)), float64
        Row i is the augmented sample of time t = i + L:
        ``[X[t], X[t - 1], ..., X[t - L]]``. The first L rows of `X` have no
        full history and yield no row. For L = 0 this is a float copy of `X`.

    Raises
    ------
    ValueError
        For an `X` that is not 2-D, or an `L` that is negative, not an
        integer, or leaves no rows.

    Examples
    --------
    >>> lagged([[1, 10], [2, 20], [3, 30]], 1)
    array([[ 2., 20.,  1., 10.],
           [ 3., 30.,  2., 20.]])
    """
    L = check_lags(L)
    A = np.asarray(X)
    if np.iscomplexobj(A):
        raise InputError("X holds complex numbers; the samples must be real")
    A = np.asarray(A, dtype=float)
    if A.ndim != 2:
        raise InputError(f"X must be 2-D (rows of samples), got {A.ndim} dimensions with shape {A.shape}")
    n = A.shape[0]
    if L >= n:
        raise InputError(f"lags = {L} needs more than {L} rows (a row per lag, and one to monitor); X has {n}")
    return np.hstack([A[L - j : n - j] for j in range(L + 1)])
