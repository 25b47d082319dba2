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
    # the points of the samples left unscored (a sample scored as partial names its own)
    bad_columns = np.flatnonzero(~np.isfinite(raw[bad_rows]).all(axis=0))
    bad_points = [points[j] for j in bad_columns]
    warnings.warn(
        f"{len(bad_rows)} of {len(finite)} samples have missing values and are not scored"
        f" (status 'missing'), from {_span(index, bad_rows[0], bad_rows[-1])}; points: {', '.join(bad_points)}",
        MissingSamplesWarning,
        stacklevel=3,
    )


def check_quality(raw: np.ndarray, index: pd.DatetimeIndex, points: Sequence[str],
                  finite: np.ndarray | None = None) -> None:
    """Warn about points whose values look held rather than measured.

    Two signs, each reported once per window with the points and the span:

    - a point with one value over the whole window;
    - a run of one value at the window's start or end that is at least
      MIN_QUALITY_SAMPLES long and longer than every run of equal values
      inside the window. That is what a historian does for ticks outside
      the data it holds (the stand-in holds its first value backwards and
      its last value forwards).

    A run is a stretch of consecutive equal values; a missing value (NaN)
    equals nothing, so it is a run of one.  The window is looked at as a
    whole, a few array operations per rule, and a point's inner runs only
    when one of its edge runs is long enough to count.  `finite` is
    ``np.isfinite(raw)`` when the caller has it already.
    """
    n = raw.shape[0]
    if n < MIN_QUALITY_SAMPLES:
        return
    if finite is None:
        finite = np.isfinite(raw)
    if finite.all():  # the usual window: every count n, every first value the first row's
        counts = np.full(raw.shape[1], n)
        first_finite = raw[0]
    else:
        counts = finite.sum(axis=0)
        first_finite = raw[finite.argmax(axis=0), np.arange(raw.shape[1])]
    # Only a column whose last value is missing or its first finite one can
    # be constant: the whole column is compared for those alone.
    constant = (counts >= MIN_QUALITY_SAMPLES) & ((raw[-1] == first_finite) | ~finite[-1])
    for j in np.flatnonzero(constant):
        constant[j] = np.all((raw[:, j] == first_finite[j]) | ~finite[:, j])
    candidates = (counts > 0) & ~constant
    edges: dict = {}
    for j, edge in _held_edges(raw, candidates):
        edges.setdefault(edge, []).append(points[j])
    if constant.any():
        described = [f"{points[j]} = {float(first_finite[j])!r}" for j in np.flatnonzero(constant)]
        warnings.warn(
            f"{len(described)} point(s) hold exactly the same value over the whole window "
            f"{_span(index, 0, n - 1)}: {', '.join(described)}; the historian may have no data there",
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


def _held_edges(raw: np.ndarray, candidates: np.ndarray) -> list:
    """[(column, (where, first, last))] of the held edge runs of the candidate
    columns, column by column, "start" before "end"."""
    n = raw.shape[0]
    # An edge run is long enough to count only if the window's first (or
    # last) MIN_QUALITY_SAMPLES values are equal: a look at those rows picks
    # the columns whose runs are worth finding.
    edge = MIN_QUALITY_SAMPLES
    same_head = np.all(raw[1:edge] == raw[:edge - 1], axis=0)
    same_tail = np.all(raw[n - edge + 1:] == raw[n - edge:n - 1], axis=0)
    found = []
    for j in np.flatnonzero(candidates & (same_head | same_tail)):
        column = raw[:, j]
        starts = np.flatnonzero(column[1:] != column[:-1]) + 1  # where a new run begins
        if starts.size == 0:
            continue  # one run: no edge stands out of it
        head, tail = int(starts[0]), n - int(starts[-1])
        # the runs between the first change and the last; 1 when there are none
        inner = int(np.diff(starts).max()) if starts.size > 1 else 1
        for where, first, last in (("start", 0, head - 1), ("end", n - tail, n - 1)):
            length = last - first + 1
            if length >= MIN_QUALITY_SAMPLES and length > inner and np.isfinite(raw[first, j]):
                found.append((int(j), (where, first, last)))
    return found
