"""History from the plant historian, through ``quorvel.get_history_value``."""

from __future__ import annotations

import datetime as _dt
import math
import re
import urllib.parse
from collections.abc import Sequence

import numpy as np
import pandas as pd
import requests

from morvain.record import check_requestable
from quorvel_services import plant_time
from quorvel_services.errors import InputError, QuorvelError

__all__ = ["HistorianError", "HistorianSource", "fetch_window"]


class HistorianError(QuorvelError, RuntimeError):
    """The historian could not deliver the window; the message says why."""


def _text(when) -> str:
    return plant_time.format(pd.Timestamp(when))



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


class HistorianSource:
    """The plant historian, through ``quorvel.get_history_value``."""

    def window(self, points: Sequence[str], start: _dt.datetime, end: _dt.datetime, interval) -> pd.DataFrame:
        return fetch_window(list(points), start, end, interval)
