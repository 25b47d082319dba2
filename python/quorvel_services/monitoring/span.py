"""The scoring road: one span of one model, from a history source to its scored rows.

Every way of scoring a stored model takes this road: ``quorvel-monitor run``
over a time range, each period of the service, each window of a backfill.
Its steps:

1. the model's base points and lag order, from the model record;
2. the history of those points from the source, with the L samples before
   the span that a lagged model needs (the lead), exactly one row per tick;
3. the scores of every row (``score_window``), the scoring's notes on the
   data (samples missing, values held) caught rather than printed;
4. the lead dropped: the rows from the span's first tick on, one per tick.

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

import pandas as pd

from morvain.monitored import monitored_model
from quorvel_services.errors import InputError, QuorvelError
from quorvel_services.monitoring.window import score_window
from quorvel_services.sources import HistorySource, Interval, history_source

__all__ = ["ScoredSpan", "SpanError", "score_span"]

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


def _ticks(start: _dt.datetime, end: _dt.datetime, interval: Interval) -> int:
    return int((end - start) / _dt.timedelta(seconds=interval)) + 1


def score_span(
    description: Mapping,
    start: _dt.datetime,
    end: _dt.datetime,
    interval: Interval,
    source: Union[str, HistorySource, None] = None,
) -> ScoredSpan:
    """Score the ticks start .. end (both included) of a stored model.

    `description` is the model description record (its locks from
    "pointInfo") or a bare model record; `source` a HistorySource, a path
    of history files, or None for the historian. Raises SpanError.
    """
    model = monitored_model(description)
    source = history_source(source)
    step = _dt.timedelta(seconds=interval)
    lead_start = start - model.lags * step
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
            stage = "scoring"
            frame = score_window(description, window)
            # The lead rows belong to the samples before the span.
            frame = frame[frame.index >= pd.Timestamp(start)]
            if len(frame) != _ticks(start, end, interval):
                raise InputError(f"{len(frame)} rows scored where the span has {_ticks(start, end, interval)} ticks")
        except Exception as exc:
            raise SpanError(stage, exc) from exc
    scored = time.perf_counter()
    notes = list(dict.fromkeys(str(item.message) for item in caught))
    return ScoredSpan(frame, notes, fetched - started, scored - fetched)
