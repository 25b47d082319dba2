"""Stale data: points whose value has not changed over many samples, across
the service's periods.

The held-value rule of one window (monitoring.quality) cannot see a value
that froze once the service scores a period at a time: each run scores a
few new samples, the last of a history held by the historian looks like any
other. This tracker follows every point's run of one unchanged value over
the samples the service scores, period after period: a run of `after`
samples or more makes the point stale, from the run's first sample, until
its value changes. A historian that answers new ticks with its last value
makes every point of the model stale at once.

Its state (each point's value, run length and the run's first sample) is
kept in the results store beside the progress, written in the same
transaction, so a restart goes on counting where the service stopped; the
stale spans themselves are kept there too, per point, and mark the samples
scored on held values.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Optional, Sequence

import numpy as np
import pandas as pd

from quorvel_services import plant_time

__all__ = ["StaleSpan", "StaleTracker", "is_held_note", "stale_note"]


@dataclass(frozen=True)
class StaleSpan:
    """The samples start .. end of `point` that held `value`; `closed` is the
    first sample with another value, None while the value is still held."""

    point: str
    start: str
    end: str
    value: Optional[float]
    samples: int
    closed: Optional[str] = None


def _value(number) -> Optional[float]:
    number = float(number)
    return number if math.isfinite(number) else None


class StaleTracker:
    """The runs of unchanged values of a model's points over the scored samples.

    `after` samples of one value make a point stale (0: never); `state` is
    what `state()` gave after the samples fed before, or None for none.
    """

    def __init__(self, points: Sequence[str], after: int, state: Optional[dict] = None):
        self.points = list(points)
        self.after = int(after)
        runs = (state or {}).get("runs", {})
        #: point -> [value or None, run length, time of the run's first sample]
        self._runs = {p: list(runs[p]) for p in self.points if p in runs}
        self._last = (state or {}).get("last")

    def state(self) -> dict:
        return {"runs": {p: list(run) for p, run in self._runs.items()}, "last": self._last}

    @property
    def stale(self) -> list:
        """The points stale after the samples fed: StaleSpans still open."""
        if self.after <= 0 or self._last is None:
            return []
        return [StaleSpan(p, run[2], self._last, run[0], run[1]) for p, run in self._runs.items()
                if run[1] >= self.after]

    def _counts(self, length: int) -> bool:
        return self.after > 0 and length >= self.after

    def feed(self, history: pd.DataFrame) -> list:
        """The samples of `history` (one row per scored sample, in time order,
        a column per point) fed; the StaleSpans they started, extended or ended.

        A missing value (NaN) equals nothing: it ends a run, and is a run of
        its own that never counts."""
        if not len(history):
            return []
        times = plant_time.format_column(history.index)
        n = len(times)
        changed = []
        for point in self.points:
            if point not in history.columns:
                continue
            column = history[point].to_numpy(dtype=float)
            carried = self._runs.get(point)
            # where a new run begins: a value other than the one before it (NaN equals nothing)
            begins = np.ones(n, dtype=bool)
            begins[1:] = ~(column[1:] == column[:-1])
            goes_on = carried is not None and carried[0] is not None and bool(column[0] == carried[0])
            begins[0] = not goes_on
            if carried is not None and not goes_on and self._counts(carried[1]) and self._last is not None:
                # the held value changed at this window's first sample
                changed.append(StaleSpan(point, carried[2], self._last, carried[0], carried[1], times[0]))
            bounds = [int(i) for i in np.flatnonzero(begins)] + [n]
            if goes_on:
                bounds.insert(0, 0)
            for k in range(len(bounds) - 1):
                lo, hi = bounds[k], bounds[k + 1]
                value = _value(column[lo])
                length, since = hi - lo, times[lo]
                if k == 0 and goes_on:
                    length, since = length + carried[1], carried[2]
                if value is None:
                    length = 0  # a missing value is no value held
                if self._counts(length):
                    changed.append(StaleSpan(point, since, times[hi - 1], value, length, times[hi] if hi < n else None))
                if hi == n:
                    self._runs[point] = [value, length, since]
        self._last = times[-1]
        return changed


def stale_note(spans: Sequence[StaleSpan], points: Sequence[str]) -> str:
    """What the overview and the log say of the points stale now ("" for none)."""
    if not spans:
        return ""
    if len(spans) == len(points) and len({s.start for s in spans}) == 1:
        return (f"stale data: every point ({len(points)}) unchanged since {spans[0].start} "
                f"({min(s.samples for s in spans)} samples): the history source may be answering new ticks with "
                "its last value")
    held = ", ".join(f"{s.point} = {s.value!r} since {s.start} ({s.samples} samples)" for s in spans)
    return f"stale data: {len(spans)} of {len(points)} points unchanged: {held}"


# The held-value notes of one window (monitoring.quality): while the tracker
# has found the points stale, they say again every period what it said once.
_HELD_NOTES = (" hold exactly the same value over the whole window ", ": one value held over ")


def is_held_note(note: str) -> bool:
    return any(phrase in note for phrase in _HELD_NOTES)
