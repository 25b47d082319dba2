"""Monitoring of a stored model over a window of plant history, for
operations code.

:func:`score_window` checks a window against the model's points by name,
scores every complete sample with ``quorvel.pca`` and returns one row per
sample: Hotelling's T², the squared prediction error Q, the combined index
phi (pca's "SPE" entry) against its limit, and per point its diagnosis flag
and its reconstruction-based contribution to phi. :func:`fetch_window`
fetches such a window from the historian through
``quorvel.get_history_value``.

Columns of the scored frame, in this order::

    T2, Q, phi, limit, alarm, status, flag:<point>, contrib:<point>, ...

(the point columns alternate, point by point in the model's order).

Contributions follow Alcala and Qin, "Reconstruction-based contribution for
process monitoring", Automatica 45 (2009): for variable i the part of phi that
a reconstruction along variable i removes, (ξᵢᵀ Φ y)² / (ξᵢᵀ Φ ξᵢ), with Φ the
combined-index matrix of the model.

Lagged models (record key "lags" = L > 0) score the augmented samples
[x_t, x_(t-1), ..., x_(t-L)]; a point's flag is set when any of its copies is
flagged, and its contribution is the sum over its copies. The first L samples
of a window have no complete history and give no row.
"""

from __future__ import annotations

import warnings
from collections.abc import Mapping, Sequence

import numpy as np
import pandas as pd

from morvain.record import is_time_column
from quorvel_services.errors import InputError
from morvain.monitored import MonitoredModel, monitored_model
from quorvel_services.monitoring.quality import DataQualityWarning, check_quality, warn_missing

__all__ = ["empty_result", "result_columns", "result_frame", "score_window", "window_statistics"]

# pca writes a line to standard output when one call passes its 1051st
# sample; windows are handed to it in chunks below that, which changes no
# number (every sample is scored on its own) and keeps the output clean.
_PCA_CHUNK = 1000


def result_columns(points: Sequence[str]) -> list:
    """The scored frame's columns for these base points, in order."""
    columns = ["T2", "Q", "phi", "limit", "alarm", "status"]
    for name in points:
        columns += [f"flag:{name}", f"contrib:{name}"]
    return columns


def result_frame(index: pd.DatetimeIndex, numbers: Mapping, flags: np.ndarray, contributions: np.ndarray,
                 points: Sequence[str]) -> pd.DataFrame:
    """The scored frame from its parts: `numbers` holds T2, Q, phi, limit,
    alarm and status (one value per row each), `flags` and `contributions`
    one column per point.

    Built in one go: a frame grown column by column is fragmented, slow,
    and makes pandas warn once a model has more than about fifty points.
    """
    columns = {
        "T2": np.asarray(numbers["T2"], dtype=float),
        "Q": np.asarray(numbers["Q"], dtype=float),
        "phi": np.asarray(numbers["phi"], dtype=float),
        "limit": np.broadcast_to(np.asarray(numbers["limit"], dtype=float), (len(index),)).copy(),
        "alarm": np.asarray(numbers["alarm"], dtype=bool),
        "status": pd.Series(list(numbers["status"]), index=index, dtype=str),
    }
    flags = np.asarray(flags, dtype=np.int64).reshape(len(index), len(points))
    contributions = np.asarray(contributions, dtype=float).reshape(len(index), len(points))
    for j, name in enumerate(points):
        columns[f"flag:{name}"] = flags[:, j]
        columns[f"contrib:{name}"] = contributions[:, j]
    return pd.DataFrame(columns, index=pd.DatetimeIndex(index, freq=None, name="time"))


def empty_result(points: Sequence[str]) -> pd.DataFrame:
    """A scored frame without rows, with the columns and their types."""
    numbers = {"T2": [], "Q": [], "phi": [], "limit": [], "alarm": [], "status": []}
    return result_frame(pd.DatetimeIndex([], name="time"), numbers, np.zeros((0, len(points))),
                        np.zeros((0, len(points))), points)


# --------------------------------------------------------------------------
# The window


def _window_matrix(window, points, times, model: MonitoredModel) -> tuple:
    """(n x m float matrix in model order, time index) of a window."""
    if isinstance(window, pd.DataFrame):
        if points is not None:
            raise InputError("points= is for an array window; a DataFrame names its points by its columns")
        frame = window
        if times is not None:
            frame = frame.set_axis(_time_index(times, len(frame)), axis=0)
        names = [str(c) for c in frame.columns]
        if len(set(names)) != len(names):
            twice = next(n for n in names if names.count(n) > 1)
            raise InputError(f"the window has the column {twice!r} twice")
        # A model's point named like the time column is still a point.
        time_columns = [n for n in names if is_time_column(n) and n not in model.points]
        _check_names([n for n in names if n not in time_columns], model.points)
        if time_columns and not isinstance(frame.index, pd.DatetimeIndex):
            # A frame read from a file keeps its times in a column.
            index = _time_index(frame[frame.columns[names.index(time_columns[0])]], len(frame))
        else:
            index = _time_index(frame.index, len(frame))
        values = []
        for name in model.points:
            column = frame[frame.columns[names.index(name)]]
            values.append(_numeric(column.to_numpy(), name))
        matrix = np.column_stack(values) if values else np.empty((len(frame), 0))
        return matrix.reshape(len(frame), len(model.points)), index
    if points is None or times is None:
        raise InputError("an array window needs points= (its column names) and times= (its timestamps)")
    array = np.asarray(window)
    if array.ndim != 2:
        raise InputError(f"the window must be 2-D (samples x points), got shape {array.shape}")
    names = [str(p) for p in points]
    if len(names) != array.shape[1]:
        raise InputError(f"points= names {len(names)} points for a window of {array.shape[1]} columns")
    if len(set(names)) != len(names):
        twice = next(n for n in names if names.count(n) > 1)
        raise InputError(f"points= names {twice!r} twice")
    _check_names(names, model.points)
    index = _time_index(times, array.shape[0])
    order = [names.index(name) for name in model.points]
    matrix = np.column_stack([_numeric(array[:, j], model.points[k]) for k, j in enumerate(order)])
    return matrix.reshape(array.shape[0], len(model.points)), index


def _check_names(names, model_points) -> None:
    missing = [p for p in model_points if p not in names]
    if missing:
        raise InputError(f"the window has no column for the model's point {missing[0]!r}"
                         + (f" (and {len(missing) - 1} more: {', '.join(map(repr, missing[1:]))})"
                            if len(missing) > 1 else ""))
    extra = [n for n in names if n not in model_points]
    if extra:
        # The points are picked by name, so other columns change no number;
        # said once, in case a point was meant and misspelt.
        if len(extra) == 1:
            what = f"column {extra[0]!r} is not a point of the model and was ignored"
        else:
            what = f"{len(extra)} columns are not points of the model and were ignored: {', '.join(map(repr, extra))}"
        warnings.warn(f"the window's {what} (its points: {', '.join(model_points)})", DataQualityWarning,
                      stacklevel=4)


def _numeric(values: np.ndarray, name: str) -> np.ndarray:
    try:
        return np.asarray(pd.to_numeric(pd.Series(values), errors="raise"), dtype=float)
    except (TypeError, ValueError):
        raise InputError(f"the window's column {name!r} holds values that are not numbers") from None


def _time_index(times, n: int) -> pd.DatetimeIndex:
    if isinstance(times, pd.DatetimeIndex):
        index = times
    else:
        times = list(times)
        # to_datetime would read plain numbers as nanoseconds since 1970
        if any(isinstance(t, (int, float, np.number)) and not isinstance(t, bool) for t in times):
            raise InputError("the window's times must be timestamps (texts or datetimes), not numbers")
        try:
            index = pd.DatetimeIndex(pd.to_datetime(times))
        except (TypeError, ValueError) as exc:
            raise InputError(f"the window's times are not timestamps: {exc}") from None
    if len(index) != n:
        raise InputError(f"times= has {len(index)} timestamps for a window of {n} samples")
    if index.hasnans:
        raise InputError(f"the window's time at row {int(np.flatnonzero(index.isna())[0])} is missing")
    # A frequency would make frames of the same samples compare unequal
    # depending on how their times were made.
    return pd.DatetimeIndex(index, freq=None, name="time")


def _lagged(matrix: np.ndarray, lags: int) -> np.ndarray:
    """Rows [x_t, x_(t-1), ..., x_(t-L)] for t = L ... n - 1."""
    n = matrix.shape[0]
    if lags == 0:
        return matrix
    if n <= lags:
        return np.empty((0, matrix.shape[1] * (lags + 1)))
    return np.hstack([matrix[lags - j:n - j] for j in range(lags + 1)])


# --------------------------------------------------------------------------
# Scoring


def score_window(model: Mapping, window, *, points=None, times=None) -> pd.DataFrame:
    """Score a window of raw plant samples with a PCA model.

    Parameters
    ----------
    model : mapping
        A morvain description record (locks from its "pointInfo") or a bare
        model record (no locks).
    window : pandas.DataFrame or 2-D array
        A DataFrame with a time index (or, without one, a column "time")
        and a column per base point of the model, in any order; columns
        that are no points of the model are ignored. Or an n x m array
        with ``points=`` (its column names) and ``times=`` (its n
        timestamps).

    Returns
    -------
    pandas.DataFrame
        Indexed by time (index name "time"); columns T2, Q, phi, limit,
        alarm (phi > limit), status ("ok" or "missing"), then per base point
        in the model's order "flag:<point>" (0/1) and "contrib:<point>".
        A lagged model gives len(window) - L rows, for the samples with L
        earlier samples in the window.

    Raises
    ------
    ValueError
        Points of the model missing from the window (named), values that
        are not numbers, or timestamps that are not times.

    Warns
    -----
    MissingSamplesWarning
        Samples with a missing (NaN or infinite) value are not scored: their
        status is "missing", their numbers NaN, their flags 0. The others are
        scored exactly as without them.
    DataQualityWarning
        A point holds one value over the whole window, or over a run at the
        window's start or end longer than any inside it (a historian filling
        ticks outside the data it holds); or the window has columns that are
        no points of the model (listed once, and ignored).
    """
    import quorvel  # the extension; imported here so that the module loads without it

    model = monitored_model(model)
    raw, index = _window_matrix(window, points, times, model)
    check_quality(raw, index, model.points)

    L = model.lags
    augmented = _lagged(raw, L)
    out_index = index[L:] if len(index) > L else index[:0]
    n = augmented.shape[0]
    if n == 0:
        return empty_result(model.points)

    finite_base = np.all(np.isfinite(raw), axis=1)
    complete = np.all(np.isfinite(augmented), axis=1)
    if not np.all(finite_base):
        warn_missing(raw, index, model.points, finite_base)

    record = model.record
    columns = model.columns
    m = len(model.points)
    T2 = np.full(n, np.nan)
    Q = np.full(n, np.nan)
    phi = np.full(n, np.nan)
    flags = np.zeros((n, columns), dtype=np.int64)
    contrib = np.full((n, columns), np.nan)

    rows = np.flatnonzero(complete)
    if rows.size:
        good = augmented[rows]
        lock = list(model.locked)
        phi_parts, flag_parts = [], []
        # R (the window's agreement score) is not reported here, and a
        # chunk whose column is all zero makes its cosine 0/0: quiet that.
        with np.errstate(all="ignore"):
            for start in range(0, rows.size, _PCA_CHUNK):
                result = quorvel.pca(record, lock, good[start:start + _PCA_CHUNK])
                phi_parts.append(np.asarray(result["SPE"], dtype=float))
                flag_parts.append(np.asarray(result["paraState"], dtype=float).reshape(-1, columns))
        phi[rows] = np.concatenate(phi_parts)
        flags[rows] = (np.concatenate(flag_parts) != 0).astype(np.int64)
        statistics = window_statistics(record, good)
        T2[rows] = statistics["T2"]
        Q[rows] = statistics["Q"]
        contrib[rows] = statistics["contributions"]

    limit = float(record["Kesi_99"])
    numbers = {
        "T2": T2,
        "Q": Q,
        "phi": phi,
        "limit": limit,
        "alarm": np.where(complete, phi > limit, False),
        "status": np.where(complete, "ok", "missing").tolist(),
    }
    # a point's copies are the columns j, j + m, ..., j + L * m
    per_copy = (n, L + 1, m)
    return result_frame(out_index, numbers, flags.reshape(per_copy).max(axis=1),
                        contrib.reshape(per_copy).sum(axis=1), model.points)


def window_statistics(record: Mapping, samples: np.ndarray) -> dict:
    """T², Q and the reconstruction-based contributions of raw samples.

    One pass over the whole window: two matrix products for T² and Q, and
    recon's reconstruction_contributions (C++) for the contributions.

    `samples` is n x c (c the model's columns, lagged copies included), every
    value finite. Returns "T2" and "Q" (length n) and "contributions"
    (n x c): (ξᵢᵀ Φ y)² / (ξᵢᵀ Φ ξᵢ) = (Φ y)ᵢ² / Φᵢᵢ for every column i.
    """
    import recon

    mean = np.asarray(record["Train_X_mean"], dtype=float)
    std = np.asarray(record["Train_X_std"], dtype=float)
    P = np.asarray(record["featVec"], dtype=float)
    lam = np.asarray(record["featValue"], dtype=float)
    K = int(record["K"])
    Y = (samples - mean) / std
    scores = Y @ P
    T2 = np.sum(scores[:, :K] ** 2 / lam[:K], axis=1)
    residual = Y - scores[:, :K] @ P[:, :K].T
    Q = np.sum(residual**2, axis=1)
    weights = np.empty_like(lam)
    weights[:K] = 1.0 / (lam[:K] * float(record["T2CUL_99"]))
    weights[K:] = 1.0 / float(record["QCUL_99"])
    Phi = (P * weights) @ P.T
    contributions = recon.reconstruction_contributions(Y, Phi)
    return {"T2": T2, "Q": Q, "contributions": contributions}
