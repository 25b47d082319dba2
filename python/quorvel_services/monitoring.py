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

import datetime as _dt
import math
import re
import urllib.parse
import warnings
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field

import numpy as np
import pandas as pd
import requests

from morvain.lags import check_lags
from morvain.record import MODEL_KEYS, check_requestable, is_time_column
from quorvel_services.errors import InputError, QuorvelError
from quorvel_services import plant_time

__all__ = [
    "DataQualityWarning",
    "HistorianError",
    "MissingSamplesWarning",
    "MonitoredModel",
    "empty_result",
    "fetch_window",
    "monitored_model",
    "result_columns",
    "result_frame",
    "score_window",
]

# pca writes a line to standard output when one call passes its 1051st
# sample; windows are handed to it in chunks below that, which changes no
# number (every sample is scored on its own) and keeps the output clean.
_PCA_CHUNK = 1000

# A window shorter than this says too little for the data-quality checks: a
# flat value over two samples is ordinary.
MIN_QUALITY_SAMPLES = 3


class MissingSamplesWarning(UserWarning):
    """Samples of the window hold missing values and were not scored."""


class DataQualityWarning(UserWarning):
    """A point's values look held or made up rather than measured, or the
    window holds columns that are no points of the model."""


class HistorianError(QuorvelError, RuntimeError):
    """The historian could not deliver the window; the message says why."""


@dataclass(frozen=True)
class MonitoredModel:
    """What monitoring needs of a model description or a model record."""

    record: Mapping = field(repr=False)  #: the model record handed to pca
    points: tuple  #: the m base point names, in model order
    lags: int  #: L, the number of lagged copies of each point
    locked: tuple  #: locked column positions (of the m * (L + 1) columns)

    @property
    def columns(self) -> int:
        return len(self.points) * (self.lags + 1)


def monitored_model(model: Mapping) -> MonitoredModel:
    """The record, base points, lags and locks of a description or a record.

    A description record ({"algorithm", "pointInfo", "para": {"Model_info"}})
    takes its locks from "pointInfo"; a bare model record has none.
    """
    if not isinstance(model, Mapping):
        raise InputError(f"the model must be a description record or a model record, not {type(model).__name__}")
    point_info = None
    if "para" in model:
        para = model["para"]
        if not isinstance(para, Mapping) or not isinstance(para.get("Model_info"), Mapping):
            raise InputError("the description record's 'para' must be a mapping with the key 'Model_info'")
        record = para["Model_info"]
        point_info = model.get("pointInfo")
    else:
        record = model
    for key in MODEL_KEYS:
        if key not in record:
            raise InputError(f"the model record has no key {key!r}")
    lags = check_lags(record.get("lags", 0), "the model record's 'lags'")
    columns = len(record["Train_X_mean"])
    if columns % (lags + 1):
        raise InputError(f"the model record has {columns} columns, not a multiple of lags + 1 = {lags + 1}")
    m = columns // (lags + 1)

    names = record.get("point_names")
    if names is None and point_info is not None and lags == 0:
        names = [item.get("name") if isinstance(item, Mapping) else None for item in point_info]
    if names is None:
        names = [f"x{j + 1}" for j in range(m)]
    names = tuple(names)
    if len(names) != m:
        raise InputError(f"the model record names {len(names)} points for {m} base variables")
    for j, name in enumerate(names):
        if not isinstance(name, str) or not name:
            raise InputError(f"the model's point {j} has no usable name: {name!r}")
    if len(set(names)) != m:
        twice = next(name for name in names if names.count(name) > 1)
        raise InputError(f"the model names point {twice!r} twice")

    locked = []
    if point_info is not None:
        if len(point_info) != columns:
            raise InputError(f"the description's 'pointInfo' has {len(point_info)} items for {columns} model columns")
        for position, item in enumerate(point_info):
            if isinstance(item, Mapping) and item.get("lock") is True:
                locked.append(position)
    return MonitoredModel(record, names, lags, tuple(locked))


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
        _warn_missing(raw, index, model.points, finite_base)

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


# --------------------------------------------------------------------------
# Data quality


def _span(index: pd.DatetimeIndex, first: int, last: int) -> str:
    return f"{_text(index[first])} .. {_text(index[last])}"


def _text(when) -> str:
    return plant_time.format(pd.Timestamp(when))


def _warn_missing(raw, index, points, finite) -> None:
    bad_rows = np.flatnonzero(~finite)
    bad_points = [points[j] for j in range(raw.shape[1]) if not np.all(np.isfinite(raw[:, j]))]
    warnings.warn(
        f"{len(bad_rows)} of {len(finite)} samples have missing values and are not scored"
        f" (status 'missing'), from {_span(index, bad_rows[0], bad_rows[-1])}; points: {', '.join(bad_points)}",
        MissingSamplesWarning,
        stacklevel=3,
    )


def check_quality(raw: np.ndarray, index: pd.DatetimeIndex, points: Sequence[str]) -> None:
    """Warn about points whose values look held rather than measured.

    Two signs, each reported once per window with the points and the span:

    - a point with one value over the whole window;
    - a run of one value at the window's start or end that is at least
      MIN_QUALITY_SAMPLES long and longer than every run of equal values
      inside the window. That is what a historian does for ticks outside
      the data it holds (the stand-in holds its first value backwards and
      its last value forwards).
    """
    n = raw.shape[0]
    if n < MIN_QUALITY_SAMPLES:
        return
    constant = []
    edges: dict = {}
    for j, name in enumerate(points):
        column = raw[:, j]
        finite = np.isfinite(column)
        if not np.any(finite):
            continue
        values = column[finite]
        if values.size >= MIN_QUALITY_SAMPLES and np.all(values == values[0]):
            constant.append(f"{name} = {float(values[0])!r}")
            continue
        for where, (first, last) in _held_edges(column).items():
            edges.setdefault((where, first, last), []).append(name)
    if constant:
        warnings.warn(
            f"{len(constant)} point(s) hold exactly the same value over the whole window "
            f"{_span(index, 0, n - 1)}: {', '.join(constant)}; the historian may have no data there",
            DataQualityWarning,
            stacklevel=3,
        )
    for (where, first, last), names in sorted(edges.items()):
        warnings.warn(
            f"{', '.join(names)}: one value held over {last - first + 1} samples at the {where} of the window, "
            f"{_span(index, first, last)}, longer than any run inside it; the historian may be filling "
            "ticks outside the data it holds",
            DataQualityWarning,
            stacklevel=3,
        )


def _runs(column: np.ndarray) -> list:
    """(first, last) of every run of equal consecutive values."""
    change = np.flatnonzero(column[1:] != column[:-1]) + 1
    starts = np.concatenate([[0], change])
    ends = np.concatenate([change - 1, [len(column) - 1]])
    return list(zip(starts.tolist(), ends.tolist()))


def _held_edges(column: np.ndarray) -> dict:
    runs = _runs(column)
    if len(runs) < 2:
        return {}
    inner = max((last - first + 1 for first, last in runs[1:-1]), default=1)
    found = {}
    for where, (first, last) in (("start", runs[0]), ("end", runs[-1])):
        length = last - first + 1
        if length >= MIN_QUALITY_SAMPLES and length > inner and np.isfinite(column[first]):
            found[where] = (first, last)
    return found


# --------------------------------------------------------------------------
# Fetching


def _timestamp(when, what: str) -> _dt.datetime:
    return plant_time.to_datetime(when, what)


def _interval_seconds(interval) -> float:
    if isinstance(interval, _dt.timedelta):
        seconds = interval.total_seconds()
    elif isinstance(interval, (int, float, np.integer, np.floating)) and not isinstance(interval, bool):
        seconds = float(interval)
    else:
        raise InputError(f"the interval must be a number of seconds or a timedelta, got {interval!r}")
    if not (math.isfinite(seconds) and seconds > 0):
        raise InputError(f"the interval must be a positive number of seconds, got {interval!r}")
    if abs(seconds * 1000 - round(seconds * 1000)) > 1e-6:
        raise InputError(f"the interval {seconds!r} s is not a whole number of milliseconds")
    return seconds


def fetch_window(points: Sequence[str], start, end, interval) -> pd.DataFrame:
    """The history of `points` from `start` to `end`, one sample per interval.

    Parameters
    ----------
    points : sequence of str
        Point names, as the historian knows them (no commas).
    start, end : str or datetime
        "YYYY-MM-DD HH:MM:SS" texts or naive datetimes (plant local time);
        both ends are sampled.
    interval : number or timedelta
        The sampling period in seconds (sent to the historian in
        milliseconds, its unit).

    Returns
    -------
    pandas.DataFrame
        Indexed by time (index name "time", start, start + interval, ...),
        one float column per point in the order given.

    Raises
    ------
    ValueError
        Bad times, an end before the start, a bad interval or point name.
    HistorianError
        The historian is unreachable, does not know a point, or answers
        something that is not one number per tick; the message names the
        point and the historian's own words.
    """
    import quorvel

    if isinstance(points, str):
        points = [points]
    points = list(points)
    if not points:
        raise InputError("no points to fetch")
    for name in points:
        check_requestable(name)
    first = _timestamp(start, "start")
    last = _timestamp(end, "end")
    if last < first:
        raise InputError(f"the end {_text(last)} is before the start {_text(first)}")
    seconds = _interval_seconds(interval)
    period_ms = int(round(seconds * 1000))
    ticks = int((last - first) // _dt.timedelta(milliseconds=period_ms)) + 1
    window = f"{_text(first)},{_text(last)}"

    columns = {}
    for name in points:
        try:
            values = quorvel.get_history_value(name, window, period_ms)
        except requests.HTTPError as exc:
            raise HistorianError(f"the historian refused point {name!r}: {_answer_text(exc.response)}") from exc
        except requests.RequestException as exc:
            raise HistorianError(_unreachable(exc)) from exc
        except (TypeError, ValueError, IndexError) as exc:
            raise HistorianError(f"the historian's answer for point {name!r} is not a list of samples: {exc}") from exc
        values = np.asarray(values)
        if values.dtype.kind not in "fiu":
            raise HistorianError(f"the historian answered point {name!r} with values that are not numbers")
        column = values.reshape(-1).astype(float)
        if column.size != ticks:
            raise HistorianError(
                f"the historian answered {column.size} samples for point {name!r}; the window "
                f"{window.replace(',', ' .. ')} every {seconds:g} s has {ticks}"
            )
        columns[name] = column
    index = pd.DatetimeIndex([first + k * _dt.timedelta(milliseconds=period_ms) for k in range(ticks)], name="time")
    return pd.DataFrame(columns, index=index)


def _answer_text(response) -> str:
    if response is None:
        return "no answer"
    try:
        body = response.json()
    except ValueError:
        body = None
    if isinstance(body, dict) and isinstance(body.get("error"), str):
        return f"{body['error']} (HTTP {response.status_code})"
    return f"HTTP {response.status_code} {response.reason or ''}".strip()


def _unreachable(exc) -> str:
    """Where and why, in a few words: requests nests the socket's own error
    deep inside a text that repeats the whole URL."""
    where = ""
    request = getattr(exc, "request", None)
    if request is not None and getattr(request, "url", None):
        parts = urllib.parse.urlsplit(request.url)
        where = f" at {parts.hostname}:{parts.port}"
    if isinstance(exc, requests.Timeout):
        why = "no answer within QUORVEL_HISTORIAN_TIMEOUT seconds"
    else:
        found = re.findall(r"\[Errno -?\d+\] ([^'\")]+)", str(exc))
        why = found[-1].strip() if found else type(exc).__name__
    return f"the historian{where} cannot be reached: {why}"
