"""History sources: where the scoring road gets the history of a span.

Every source answers the same question, the ticks start, start + interval,
... end of some points, one row per tick indexed by its time, NaN where a
value is missing, so that a span scores the same from either:

- the plant historian (:class:`HistorianSource`, through
  ``quorvel.get_history_value``), named by :data:`HISTORIAN`;
- a history file or a directory of Parquet/CSV files
  (:func:`history_directory`), named by its path.
"""

from __future__ import annotations

import datetime as _dt
from typing import Protocol, Sequence, Union

import pandas as pd

from quorvel_services.sources.historian import HistorianError, HistorianSource, fetch_window

__all__ = ["HISTORIAN", "HistorianError", "HistorianSource", "HistorySource", "Interval", "fetch_window",
           "history_source"]

#: The source name that means "ask the historian".
HISTORIAN = "historian"

Interval = Union[int, float]


class HistorySource(Protocol):
    """Where history comes from: the ticks start, start + interval, ... end of
    `points`, one row per tick indexed by its time, NaN where a value is missing."""

    def window(self, points: Sequence[str], start: _dt.datetime, end: _dt.datetime, interval: Interval) -> pd.DataFrame:
        ...


def history_source(source: Union[str, "HistorySource", None]) -> HistorySource:
    """A source from its name: HISTORIAN (or None) for the historian, else a
    history file or a directory of them; a source object is taken as it is."""
    if source is None or source == HISTORIAN:
        return HistorianSource()
    if isinstance(source, str) or hasattr(source, "__fspath__"):
        from quorvel_services.sources.files import history_directory

        return history_directory(source)
    return source
