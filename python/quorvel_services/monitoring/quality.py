"""The data-quality rules of a window: missing samples, values that look held."""

from __future__ import annotations

import warnings
from collections.abc import Sequence

import numpy as np
import pandas as pd

from quorvel_services import plant_time

__all__ = ["DataQualityWarning", "MIN_QUALITY_SAMPLES", "MissingSamplesWarning", "check_quality", "warn_missing"]

# A window shorter than this says too little for the data-quality checks: a
# flat value over two samples is ordinary.
MIN_QUALITY_SAMPLES = 3


class MissingSamplesWarning(UserWarning):
    """Samples of the window hold missing values and were not scored."""


class DataQualityWarning(UserWarning):
    """A point's values look held or made up rather than measured, or the
    window holds columns that are no points of the model."""



def _span(index: pd.DatetimeIndex, first: int, last: int) -> str:
    return f"{_text(index[first])} .. {_text(index[last])}"


def _text(when) -> str:
    return plant_time.format(pd.Timestamp(when))


def warn_missing(raw, index, points, finite) -> None:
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
