"""History from the plant historian, through ``quorvel.get_history_value``."""

from __future__ import annotations

import concurrent.futures
import datetime as _dt
import math
import re
import urllib.parse
from collections.abc import Sequence

import numpy as np
import pandas as pd
import requests

from morvain.record import check_requestable
from morvain.settings import setting
from quorvel_services import plant_time
from quorvel_services.errors import InputError, QuorvelError

__all__ = ["CONCURRENCY_SETTING", "HistorianError", "HistorianSource", "fetch_window"]

#: How many of a window's points are asked at once. Each point is still one
#: request of its own, with its own limits; a few at a time take the wait for
#: each answer off the window's time without flooding a historian that serves
#: many clients.
CONCURRENCY_SETTING = "QUORVEL_HISTORIAN_CONCURRENCY"
DEFAULT_CONCURRENCY = 4
_MAX_CONCURRENCY = 64

# A long window is asked as consecutive windows of at most this many ticks,
# joined in one call (the module's several-windows form, whose values join in
# window order): the rows of one answer are held as Python objects while
# they are read, a few tens of megabytes per hundred thousand, and a
# historian bounds the ticks of one answer too (the stand-in at a million).
TICKS_PER_REQUEST = 100_000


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
        something that is not one number per tick, or rows whose times are
        not the ticks asked for; the message names the point (the first
        failing one in the order given) and the historian's own words or
        the first wrong row.

    The points are asked concurrently, at most ``QUORVEL_HISTORIAN_CONCURRENCY``
    at a time (default 4), each through
    ``quorvel.get_history_value._with_row_times``: the module's own call, with
    its limits and errors, that also hands back every row's time, which
    ``get_history_value`` itself drops.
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
    asked = _windows(first, last, period_ms, ticks) if ticks > TICKS_PER_REQUEST and period_ms % 1000 == 0 else window

    fetch = quorvel.get_history_value._with_row_times
    # the ticks asked for, in microseconds, the unit of the frame's index
    expected = np.datetime64(first, "us").astype(np.int64) + np.arange(ticks, dtype=np.int64) * (period_ms * 1000)
    shown = f"{window.replace(',', ' .. ')} every {seconds:g} s"
    # the ticks' plant-form texts, made once for all points: rows that carry
    # exactly these are the ticks, without parsing every point's times (up to
    # one request's ticks; a longer window's rows are parsed, as are rows in
    # another form of the same times)
    plain = (plant_time.format_column(expected.astype("datetime64[us]"))
             if period_ms % 1000 == 0 and ticks <= TICKS_PER_REQUEST else None)

    def one(name: str) -> np.ndarray:
        try:
            values, times = fetch(name, asked, period_ms)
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
                f"the historian answered {column.size} samples for point {name!r}; the window {shown} has {ticks}"
            )
        if times[0] != plain:
            _check_ticks(name, times[0], expected, shown)
        return column

    workers = min(_concurrency(), len(points))
    if workers == 1:
        columns = {name: one(name) for name in points}
    else:
        # The first failing point in the order given is the one reported, as
        # when the points are asked one after another; the requests not yet
        # sent by then are dropped.
        with concurrent.futures.ThreadPoolExecutor(workers, thread_name_prefix="quorvel-fetch") as pool:
            futures = [pool.submit(one, name) for name in points]
            try:
                columns = {name: future.result() for name, future in zip(points, futures)}
            finally:
                for future in futures:
                    future.cancel()
    index = pd.DatetimeIndex(expected.astype("datetime64[us]"), name="time")
    return pd.DataFrame(columns, index=index)


def _windows(first: _dt.datetime, last: _dt.datetime, period_ms: int, ticks: int) -> str:
    """The window first .. last as consecutive windows of at most
    TICKS_PER_REQUEST ticks, joined by ";"; the last one ends at `last` as
    given. Only for whole-second periods, whose tick times have plain texts."""
    step = _dt.timedelta(milliseconds=period_ms)
    parts = []
    for begin in range(0, ticks, TICKS_PER_REQUEST):
        end = begin + TICKS_PER_REQUEST - 1
        start_text = _text(first + begin * step)
        parts.append(f"{start_text},{_text(last) if end >= ticks - 1 else _text(first + end * step)}")
    return ";".join(parts)


def _concurrency() -> int:
    text = setting(CONCURRENCY_SETTING)
    if text is None:
        return DEFAULT_CONCURRENCY
    try:
        value = int(text)
    except ValueError:
        value = 0
    if not 1 <= value <= _MAX_CONCURRENCY:
        raise InputError(f"setting {CONCURRENCY_SETTING} must be a whole number from 1 to {_MAX_CONCURRENCY}, "
                         f"got {text!r}")
    return value


def _check_ticks(name: str, times: list, expected: np.ndarray, shown: str) -> None:
    """Each row's own time must be the tick asked for: rows of the right
    count but shifted, repeated or reordered are someone else's samples."""
    got = _row_instants(times)
    if got is None:
        bad = _first_not_a_time(times) or 0
        raise HistorianError(
            f"the historian's row {bad} for point {name!r} carries the time {_shown(times[bad])}, not a plant "
            f"time; the window {shown} asks for {_tick_text(expected[bad])}"
        )
    wrong = np.flatnonzero(got != expected)
    if wrong.size:
        k = int(wrong[0])
        raise HistorianError(
            f"the historian's rows for point {name!r} are not the ticks asked for: row {k} is at "
            f"{_shown(times[k])}, the tick asked for is {_tick_text(expected[k])} (window {shown})"
        )


# A row time: the plant form, or with a "T" for the blank, with or without a
# fraction of a second; no time zone.
_ROW_TIME = r"[0-9]{4}-[0-9]{2}-[0-9]{2}[ T][0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?"


def _row_instants(times: list):
    """The instants of the row times in microseconds, or None when one is
    not a time."""
    if not all(type(when) is str for when in times):
        return None
    try:
        parsed = pd.to_datetime(pd.Index(times, dtype=object), format="ISO8601")
    except (ValueError, OverflowError):
        return None
    if parsed.tz is not None:
        return None
    return parsed.as_unit("us").asi8


def _first_not_a_time(times: list):
    """The first row whose time is not a text of the row form or not a date
    there is, or None; all rows at once, whatever their number."""
    series = pd.Series(times, dtype=object)
    shaped = series.map(lambda when: type(when) is str).to_numpy(dtype=bool) & series.astype(str).str.fullmatch(
        _ROW_TIME).to_numpy(dtype=bool)
    if shaped.all():
        shaped = pd.to_datetime(series, format="ISO8601", errors="coerce").notna().to_numpy(dtype=bool)
    return int(np.argmin(shaped)) if not shaped.all() else None


def _tick_text(microseconds) -> str:
    when = pd.Timestamp(int(microseconds), unit="us")
    text = plant_time.format(when.to_pydatetime().replace(microsecond=0))
    return text + (f".{when.microsecond // 1000:03d}" if when.microsecond else "")


def _shown(value) -> str:
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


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
