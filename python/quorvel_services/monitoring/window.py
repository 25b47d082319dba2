"""Monitoring of a stored model over a window of plant history, for
operations code.

:func:`score_window` checks a window against the model's points by name,
scores every complete sample with ``quorvel.pca``'s computation and returns one row per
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

import functools
import warnings
from collections.abc import Mapping, Sequence

import numpy as np
import pandas as pd

from morvain.blas import blas_threads
from morvain.record import is_time_column
from quorvel_services.errors import InputError
from morvain.monitored import MonitoredModel, monitored_model
from quorvel_services.monitoring.quality import DataQualityWarning, check_quality, warn_missing
from quorvel_services.monitoring.partial import (
    MAX_MISSING_SHARE,
    check_max_missing,
    estimates_frame,
    partial_samples,
    warn_partial,
)

__all__ = ["combined_index_matrix", "empty_result", "result_columns", "result_frame", "score_window",
           "window_statistics"]

# The road takes pca's combined index and flags from _quorvel_arrays, the
# module's stages up to the per-sample pass with the same native road, so the
# same bits, but returned as arrays: the result record's lists, which the road
# would throw away, cost about as much as the pass.  It prints nothing for a
# long window; a window goes through it in blocks of samples (_scores).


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
    n = len(index)
    status = pd.Series(list(numbers["status"]), index=index, dtype=str).array
    m = len(points)
    return _scored_frame(pd.DatetimeIndex(index, freq=None, name="time"), numbers["T2"], numbers["Q"],
                         numbers["phi"], numbers["limit"], numbers["alarm"], status,
                         np.array(flags, dtype=np.int64).reshape(n, m),
                         np.array(contributions, dtype=float).reshape(n, m), points, n)


# The statuses of the road's rows, by code; the road's status column is this
# small array taken at the rows' codes, which spares a text per row.
_OK, _PARTIAL, _OVERFLOW, _MISSING = range(4)
_STATUSES = ("ok", "partial", "overflow", "missing")

# pandas' constructor of a frame from its blocks (pandas 3 on): the scored
# frame is five blocks (T2, Q, phi and limit; the alarms; the statuses; the
# flags; the contributions), so building them whole spares the per-column
# checks and the copies that a frame from a dict of columns makes, a fixed
# cost that rivals scoring at short windows.  Older pandas builds the same
# frame from its columns.
try:
    from pandas.api.internals import create_dataframe_from_blocks as _from_blocks
except ImportError:  # pragma: no cover - pandas before 3
    _from_blocks = None


@functools.lru_cache(maxsize=64)
def _layout(points: tuple, text) -> tuple:
    """(columns, the texts of the statuses) of a scored frame of these
    points, for pandas' text type `text`: the same for every window of a
    model, so made once."""
    return pd.Index(result_columns(points)), pd.Series(list(_STATUSES), dtype=str).array


def _scored_frame(index, T2, Q, phi, limit, alarm, status, flags, contributions, points, n,
                  columns: pd.Index | None = None) -> pd.DataFrame:
    """The scored frame: `index` a DatetimeIndex named "time" without a
    frequency, `status` an array of texts (pandas' str type) of length n,
    `flags` (int64) and `contributions` (float) n x m arrays that the frame
    may keep as they are: arrays of the caller's own, which nothing else
    holds or writes; the others anything that converts as result_frame's
    parts do. `columns`: result_columns(points) as an Index, if the caller has it."""
    m = len(points)
    alarm = np.asarray(alarm, dtype=bool)
    if _from_blocks is None:  # pragma: no cover - pandas before 3
        columns = {"T2": np.asarray(T2, dtype=float), "Q": np.asarray(Q, dtype=float),
                   "phi": np.asarray(phi, dtype=float),
                   "limit": np.broadcast_to(np.asarray(limit, dtype=float), (n,)).copy(), "alarm": alarm,
                   "status": pd.Series(status, index=index)}
        for j, name in enumerate(points):
            columns[f"flag:{name}"] = flags[:, j]
            columns[f"contrib:{name}"] = contributions[:, j]
        return pd.DataFrame(columns, index=index)
    # A block holds its columns as rows: T2, Q, phi and limit in one; the
    # contributions and the flags, n x m arrays of their own, are blocks
    # as they are, transposed without a copy (the layout of a frame made
    # from a 2-D array).
    numbers = np.empty((4, n))
    numbers[0] = T2
    numbers[1] = Q
    numbers[2] = phi
    numbers[3] = limit
    point_columns = 6 + 2 * np.arange(m)
    blocks = [
        (numbers, np.arange(4)),
        (alarm.reshape(1, n).copy(), np.array([4])),
        (status, np.array([5])),
        (flags.T, point_columns),
        (contributions.T, point_columns + 1),
    ]
    if columns is None:
        columns = _layout(tuple(points), pd.api.types.pandas_dtype(str))[0]
    # an Index of its own per frame: a caller may name a frame's columns
    return _from_blocks(blocks, index, columns.copy())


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
        if frame.columns.equals(_points_index(model.points)):
            # the usual window: the model's points, in its order, no other
            # column, of floating-point numbers (a view of its block): one
            # comparison instead of a look at every name, and read whole,
            # without picking its columns or asking each its type
            values = frame.to_numpy()
            if values.dtype == np.float64:
                return np.ascontiguousarray(values), _time_index(frame.index, len(frame))
        names = [str(c) for c in frame.columns.tolist()]
        where = {name: position for position, name in enumerate(names)}
        if len(where) != len(names):
            twice = next(n for n in names if names.count(n) > 1)
            raise InputError(f"the window has the column {twice!r} twice")
        # A model's point named like the time column is still a point.
        time_columns = [n for n in names if is_time_column(n) and n not in model.points]
        _check_names([n for n in names if n not in time_columns], model.points)
        if time_columns and not isinstance(frame.index, pd.DatetimeIndex):
            # A frame read from a file keeps its times in a column.
            index = _time_index(frame[frame.columns[where[time_columns[0]]]], len(frame))
        else:
            index = _time_index(frame.index, len(frame))
        positions = [where[name] for name in model.points]
        kinds = frame.dtypes.to_numpy()
        if positions and all(isinstance(kind, np.dtype) and kind.kind in "fiu" for kind in kinds[positions]):
            # numbers already: the points' columns in model order, in one copy
            return np.ascontiguousarray(frame.iloc[:, positions].to_numpy(dtype=float)), index
        values = []
        for name, position in zip(model.points, positions):
            column = frame[frame.columns[position]]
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


@functools.lru_cache(maxsize=64)
def _points_index(points: tuple) -> pd.Index:
    """The model's points as column labels, to compare a window's columns with at once."""
    return pd.Index(list(points))


def _check_names(names, model_points) -> None:
    if len(names) == len(model_points) and set(names) == set(model_points):
        return  # the usual window: the model's points, no more, no fewer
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
    if values.dtype.kind in "fiu":  # numbers already: what to_numeric would give, without a Series
        return np.asarray(values, dtype=float)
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
    # depending on how their times were made. A copy of the index (its
    # times shared, not read again) costs a third of a new DatetimeIndex,
    # a fixed cost of every window.
    index = index.copy(name="time")
    if index.freq is not None:
        index.freq = None
    return index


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


def score_window(model: Mapping, window, *, points=None, times=None,
                 max_missing: float = MAX_MISSING_SHARE) -> pd.DataFrame:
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
        alarm (phi > limit), status ("ok", "partial", "missing" or "overflow"), then per base point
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
        Samples with missing (NaN or infinite) values. Those with at most
        `max_missing` of the model's columns missing are scored with the
        missing values estimated under the model (see
        :mod:`quorvel_services.monitoring.partial`): status "partial", their
        own limit in "limit", flag 0 and a NaN contribution for a missing
        point, the estimates in ``frame.attrs["estimates"]`` (one row per
        partial sample, a column per point, NaN where measured). The others
        are not scored: status "missing", numbers NaN, flags 0. Complete
        samples are scored exactly as without them.
    DataQualityWarning
        A point holds one value over the whole window, or over a run at the
        window's start or end longer than any inside it (a historian filling
        ticks outside the data it holds); or the window has columns that are
        no points of the model (listed once, and ignored); or samples hold
        values too large to score (T², Q or phi overflows): these are not
        scored either, their status "overflow", numbers NaN, flags 0.
    """
    import _quorvel_arrays  # noqa: F401  the extension; imported here so that the module loads without it

    max_missing = check_max_missing(max_missing)
    model = monitored_model(model)
    raw, index = _window_matrix(window, points, times, model)
    finite = np.isfinite(raw)
    check_quality(raw, index, model.points, finite)

    L = model.lags
    augmented = _lagged(raw, L)
    out_index = index if L == 0 else index[L:] if len(index) > L else index[:0]
    n = augmented.shape[0]
    if n == 0:
        return empty_result(model.points)

    whole = bool(finite.all())  # no sample misses a value (the usual window): nothing to estimate
    if whole:
        complete = np.ones(n, dtype=bool)
    else:
        finite_base = finite.all(axis=1)
        complete = finite_base if L == 0 else np.all(np.isfinite(augmented), axis=1)
        partial = partial_samples(model.record, augmented, complete, max_missing)
        # a base sample is left unscored unless its row is scored as partial
        unscored = ~finite_base
        unscored[L:] &= ~partial.rows
        if unscored.any():
            warn_missing(raw, index, model.points, ~unscored)
        warn_partial(out_index, partial, model.points)
    some_partial = not whole and bool(partial.rows.any())

    record = model.record
    columns = model.columns
    m = len(model.points)
    scorable = complete | partial.rows if some_partial else complete
    every = whole or bool(scorable.all())
    rows = None if every else np.flatnonzero(scorable)
    source = partial.filled if some_partial else augmented  # partial samples with their estimates
    if every:
        # every sample scored (the usual window): the scores are the rows',
        # whole arrays without gathering or scattering
        phi, flags, statistics = _scores(record, model.locked, columns, np.ascontiguousarray(source))
        T2, Q, contrib = statistics["T2"], statistics["Q"], statistics["contributions"]
    else:
        T2 = np.full(n, np.nan)
        Q = np.full(n, np.nan)
        phi = np.full(n, np.nan)
        flags = np.zeros((n, columns), dtype=np.int64)
        contrib = np.full((n, columns), np.nan)
        if rows.size:
            phi[rows], flags[rows], statistics = _scores(record, model.locked, columns, source[rows])
            T2[rows] = statistics["T2"]
            Q[rows] = statistics["Q"]
            contrib[rows] = statistics["contributions"]

    # A value so large that T², Q or phi overflows (1e300 from a sensor) leaves
    # no number to judge the sample by: it is marked "overflow" and not
    # scored, rather than kept as an alarm without a phi, or a NaN phi as "ok".
    overflow = scorable & ~(np.isfinite(T2) & np.isfinite(Q) & np.isfinite(phi))
    some_overflow = bool(overflow.any())
    if some_overflow:
        T2[overflow], Q[overflow], phi[overflow] = np.nan, np.nan, np.nan
        flags[overflow], contrib[overflow] = 0, np.nan
        first = out_index[int(np.flatnonzero(overflow)[0])]
        warnings.warn(
            f"{int(overflow.sum())} of {n} samples hold values too large to score (T², Q or phi overflows) and are "
            f"not scored (status 'overflow'), the first at {first}", DataQualityWarning, stacklevel=2,
        )
    scored = scorable & ~overflow if some_overflow else scorable
    limit = float(record["Kesi_99"])
    estimated = partial.rows & ~overflow if some_partial else None
    if some_partial and estimated.any():
        # a partial sample is held to its own limit; a missing point is never
        # to blame (flag 0) and has no contribution, and a sample within its
        # limit names no point
        limit = np.where(estimated, partial.limits, limit)
        gone = partial.missing & estimated[:, None]
        flags[gone], contrib[gone] = 0, np.nan
        flags[estimated & ~(phi > limit)] = 0
    else:
        some_partial = False
    alarm = phi > limit
    if not every or some_overflow:
        alarm &= scored
    if every and not some_overflow and not some_partial:
        codes = np.zeros(n, dtype=np.intp)  # every sample "ok"
    else:
        codes = np.full(n, _MISSING, dtype=np.intp)
        if some_partial:
            codes[scored & ~partial.rows] = _OK
            codes[estimated] = _PARTIAL
        else:
            codes[scored] = _OK
        codes[overflow] = _OVERFLOW
    layout = _layout(model.points, pd.api.types.pandas_dtype(str))
    status = layout[1].take(codes)  # the texts of the statuses at the rows' codes
    if L > 0:
        # a point's copies are the columns j, j + m, ..., j + L * m
        per_copy = (n, L + 1, m)
        flags, contrib = flags.reshape(per_copy).max(axis=1), contrib.reshape(per_copy).sum(axis=1)
    frame = _scored_frame(out_index, T2, Q, phi, limit, alarm, status, flags, contrib, model.points, n, layout[0])
    if some_partial:
        # the estimates beside the frame, for drawing them as estimated
        partial.rows = estimated
        frame.attrs["estimates"] = estimates_frame(out_index, partial, model.points)
    return frame


# Samples through the native pass at a time.
_PASS_ROWS = 32768


def _scores(record: Mapping, locked: Sequence[int], columns: int, good: np.ndarray) -> tuple:
    """(phi, flags as 0/1 int64, window_statistics) of complete raw samples."""
    import _quorvel_arrays  # the extension; imported here so that the module loads without it

    # The window's own products (n x c by c x c) keep BLAS's threads:
    # they have the work for them, and OpenBLAS rounds a product split
    # between another number of threads differently in the last bits.
    # They come first: their n x c arrays are let go before the flags
    # (n x c as well) are made, so that a long window never holds both.
    with np.errstate(over="ignore", invalid="ignore"):  # too large to score: marked by the caller
        statistics = window_statistics(record, good)
    # pca's stages multiply only c x c matrices: worth one BLAS thread.
    # NumPy's floating-point warnings in them stay quiet, as they always
    # have here: what they would say shows in the scores.
    # The native pass holds results of its own per sample (hundreds of
    # bytes each) until it returns, so a long window goes through it a
    # block of samples at a time: each sample's numbers are its own, from
    # the model's c x c matrices that every block builds alike, the same
    # bits as in one call.
    n = len(good)
    phi = np.empty(n)
    flags = np.empty((n, columns), dtype=np.int64)
    with np.errstate(all="ignore"), blas_threads(2.0 * columns**3):
        for begin in range(0, n, _PASS_ROWS):
            end = min(begin + _PASS_ROWS, n)
            phi[begin:end], block = _quorvel_arrays.pca_arrays(record, list(locked), good[begin:end])
            flags[begin:end] = block != 0
    return phi, flags, statistics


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
    # n x c arrays, a year of them tens of megabytes each: the element-wise
    # steps write into an array already made (the same numbers, in place),
    # and each is let go once used, so that no more than three are held
    Y = samples - mean
    Y /= std
    scores = Y @ P
    T2 = np.sum(scores[:, :K] ** 2 / lam[:K], axis=1)
    # only the K principal scores are used from here: kept, the rest let go
    # before the reconstruction's n x c product is made
    principal = scores[:, :K].copy()
    del scores
    residual = principal @ P[:, :K].T
    del principal
    np.subtract(Y, residual, out=residual)
    np.square(residual, out=residual)
    Q = np.sum(residual, axis=1)
    del residual
    contributions = recon.reconstruction_contributions(Y, combined_index_matrix(record))
    return {"T2": T2, "Q": Q, "contributions": contributions}


def combined_index_matrix(record: Mapping) -> np.ndarray:
    """Φ of the combined index, phi = yᵀ Φ y for a standardised sample y:
    P diag(1 / (λ T²-limit) for the K components, 1 / Q-limit for the rest) Pᵀ."""
    P = np.asarray(record["featVec"], dtype=float)
    lam = np.asarray(record["featValue"], dtype=float)
    K = int(record["K"])
    weights = np.empty_like(lam)
    weights[:K] = 1.0 / (lam[:K] * float(record["T2CUL_99"]))
    weights[K:] = 1.0 / float(record["QCUL_99"])
    return (P * weights) @ P.T
