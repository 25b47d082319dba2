"""The scoring road: one span of one model, from a history source to its scored rows.

Every way of scoring a stored model takes this road: ``quorvel-monitor run``
over a time range, each period of the service, each window of a backfill.
Its steps:

1. the model's base points and lag order, from the model record;
2. the history of those points from the source, with the L samples before
   the span that a lagged model needs (the lead), exactly one row per tick;
3. the scores of every row (``score_window``), the scoring's notes on the
   data (samples missing, values held) caught rather than printed;
4. a model with the optional filter (``morvain.filtering``): the EWMA of
   phi / limit over the scored rows, entering with the state the span before left
   (``filter_state``, when it ended at the tick before this span's first),
   else warmed up on the ticks before the span, fetched with the lead,
   from the filter's start value; the frame gains ``phi_filtered`` and
   ``limit_filtered`` (the EWMA of phi and its limit, in phi's units), and
   its ``alarm`` is the filtered one (phi_filtered > limit_filtered), which
   the alarm rule, the results store and the backfill then take. ``phi``
   and ``limit`` stay the raw index and ``Kesi_99``;
5. the lead dropped: the rows from the span's first tick on, one per tick.

A failure says at which step it happened (``SpanError.stage``), so that a
caller can record it as a gap of its own kind; the error itself is its
``cause``.
"""

from __future__ import annotations

import datetime as _dt
import time
import warnings
from dataclasses import dataclass, field
from typing import Mapping, Union

import numpy as np
import pandas as pd

from morvain.filtering import model_filter
from morvain.monitored import monitored_model
from quorvel_services import plant_time
from quorvel_services.errors import InputError, QuorvelError
from quorvel_services.memory import release_freed_memory
from quorvel_services.monitoring.partial import MAX_MISSING_SHARE, check_max_missing
from quorvel_services.monitoring.window import score_window
from quorvel_services.sources import HistorySource, Interval, history_source

__all__ = ["FILTER_COLUMNS", "ScoredSpan", "SpanError", "score_span", "stored_columns"]

#: Values of a fetched window (ticks x points) from which the memory its
#: reading freed is given back before scoring: half a million values, a
#: run over weeks of a model's points at a minute; the service's and
#: backfill's windows are far shorter.
_LONG_WINDOW_VALUES = 1 << 19

#: The columns a filtered model's frame adds; the results store keeps the
#: others (its alarm column holds the filtered alarm).
FILTER_COLUMNS = ("phi_filtered", "limit_filtered")


def stored_columns(frame: pd.DataFrame) -> pd.DataFrame:
    """A scored frame as the results store keeps it: without a filter's index and limit."""
    present = [c for c in FILTER_COLUMNS if c in frame.columns]
    return frame.drop(columns=present) if present else frame

class SpanError(QuorvelError):
    """A span that could not be scored: `stage` is "fetching" or "scoring",
    and the error of that step is the cause."""

    def __init__(self, stage: str, cause: BaseException):
        super().__init__(f"{stage}: {cause}")
        self.stage = stage
        self.cause = cause
        self.__cause__ = cause


@dataclass
class ScoredSpan:
    frame: pd.DataFrame  #: one row per tick of the span, as score_window gives them
    notes: list = field(default_factory=list)  #: the scoring's notes on the data, each once, in order
    fetch_seconds: float = 0.0
    score_seconds: float = 0.0
    #: the filter's state after the span's last tick (None for a model without a filter), for the next span
    filter_state: dict | None = None


def _ticks(start: _dt.datetime, end: _dt.datetime, interval: Interval) -> int:
    return int((end - start) / _dt.timedelta(seconds=interval)) + 1


def score_span(
    description: Mapping,
    start: _dt.datetime,
    end: _dt.datetime,
    interval: Interval,
    source: Union[str, HistorySource, None] = None,
    filter_state: Mapping | None = None,
    max_missing: float = MAX_MISSING_SHARE,
) -> ScoredSpan:
    """Score the ticks start .. end (both included) of a stored model.

    `description` is the model description record (its locks from
    "pointInfo") or a bare model record; `source` a HistorySource, a path
    of history files, or None for the historian; `filter_state` the
    ScoredSpan.filter_state of the span before, if any; `max_missing` the
    share of the model's columns a sample may miss and still be scored
    (status "partial", see monitoring.partial). Raises SpanError.
    """
    max_missing = check_max_missing(max_missing)
    model = monitored_model(description)
    source = history_source(source)
    step = _dt.timedelta(seconds=interval)
    try:
        ewma = model_filter(model.record)
    except Exception as exc:
        raise SpanError("scoring", exc) from exc
    entering = None if ewma is None else ewma.entering(filter_state, plant_time.format(start))
    warm_up = 0 if ewma is None or entering is not None else ewma.warm_up
    lead_start = start - (model.lags + warm_up) * step
    state = None
    started = time.perf_counter()
    stage = "fetching"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            window = source.window(list(model.points), lead_start, end, interval)
            wanted = _ticks(lead_start, end, interval)
            if len(window) != wanted:
                raise InputError(f"the history source answered {len(window)} samples for {wanted} ticks")
            fetched = time.perf_counter()
            if window.size >= _LONG_WINDOW_VALUES:
                # reading a long window left its answers' buffers with the allocators
                release_freed_memory()
            stage = "scoring"
            frame = score_window(description, window, max_missing=max_missing)
            if ewma is not None:
                frame, state = _filtered(frame, ewma, float(model.record["Kesi_99"]), entering,
                                         plant_time.format(end + step))
            # The lead rows belong to the samples before the span; without
            # any (no lags, no warm-up) the frame is kept as it is, rather
            # than copied whole by a mask that keeps every row.
            keep = frame.index >= pd.Timestamp(start)
            if not keep.all():
                frame = frame[keep]
            if len(frame) != _ticks(start, end, interval):
                raise InputError(f"{len(frame)} rows scored where the span has {_ticks(start, end, interval)} ticks")
        except Exception as exc:
            raise SpanError(stage, exc) from exc
    scored = time.perf_counter()
    notes = list(dict.fromkeys(str(item.message) for item in caught))
    return ScoredSpan(frame, notes, fetched - started, scored - fetched, state)


def _filtered(frame: pd.DataFrame, ewma, kesi: float, entering, next_tick: str) -> tuple:
    """The frame with the filtered index, limit and alarm; and the filter's state after its last row.

    Each scored sample (a number for phi) enters as phi over its own limit
    (a sample scored with points estimated has a limit of its own); the
    filtered index and its limit are shown in units of the model's Kesi_99.
    """
    phi = frame["phi"].to_numpy(dtype=float)
    scored = np.isfinite(phi)
    with np.errstate(invalid="ignore", divide="ignore"):
        ratio = np.where(scored, phi / frame["limit"].to_numpy(dtype=float), 0.0)
    z, value = ewma.run_on(ratio, scored, entering)
    at = list(frame.columns).index("status") + 1
    frame = frame.copy()
    frame.insert(at, "phi_filtered", z * kesi)
    frame.insert(at + 1, "limit_filtered", np.full(len(frame), ewma.limit * kesi))
    with np.errstate(invalid="ignore"):
        frame["alarm"] = scored & (z > ewma.limit)
    return frame, ewma.state(value, next_tick)
