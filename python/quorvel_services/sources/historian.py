"""History from the plant historian, through ``quorvel.get_history_value``."""

from __future__ import annotations

import concurrent.futures
import contextlib
import datetime as _dt
import functools
import math
import multiprocessing
import os
import pickle
import re
import threading
import time
import urllib.parse
from collections.abc import Sequence
from concurrent.futures.process import BrokenProcessPool

import numpy as np
import pandas as pd
import requests

from morvain.record import check_requestable
from quorvel_services import plant_time
from quorvel_services.errors import InputError, QuorvelError
from quorvel_services.settings import whole_number

__all__ = ["CONCURRENCY_SETTING", "PROCESSES_SETTING", "HistorianError", "HistorianSource", "fetch_window",
           "in_this_process", "start_workers", "submit_window", "worker_processes"]

#: How many of a window's points are asked at once. Each point is still one
#: request of its own, with its own limits; a few at a time take the wait for
#: each answer off the window's time without flooding a historian that serves
#: many clients.
CONCURRENCY_SETTING = "QUORVEL_HISTORIAN_CONCURRENCY"
DEFAULT_CONCURRENCY = 4
_MAX_CONCURRENCY = 64

#: How many worker processes read the historian's answers; 0 reads them in
#: this process, in threads. The client's own work on an answer (its JSON
#: decoded row by row, about 4 µs a row) holds the interpreter lock, so
#: threads overlap only the waits; processes decode side by side. The pool is
#: made on first use and kept; each process runs the module's own client, so
#: the requests, limits and error texts per point are those of this process.
PROCESSES_SETTING = "QUORVEL_HISTORIAN_PROCESSES"
#: The default of quorvel-monitor's run and service (start_workers): as many
#: requests at once as the threads' bound (DEFAULT_CONCURRENCY), so a
#: historian sees no more load than with threads, and a core left for the
#: process that scores and stores. A caller of its own (fetch_window from a
#: script) reads in its own process unless the setting asks for workers: a
#: worker imports the caller's main module, and a script without the
#: ``__main__`` guard would start them again from there and fail every fetch.
DEFAULT_PROCESSES = min(DEFAULT_CONCURRENCY, max(0, (os.cpu_count() or 1) - 1))
_default_processes = 0
_MAX_PROCESSES = 64

# A long window is asked as consecutive windows of at most this many ticks,
# joined in one call (the module's several-windows form, whose values join in
# window order): the rows of one answer are held as Python objects while
# they are read, a few tens of megabytes per hundred thousand, and a
# historian bounds the ticks of one answer too (the stand-in at a million).
TICKS_PER_REQUEST = 100_000


class HistorianError(QuorvelError, RuntimeError):
    """The historian could not deliver the window; the message says why."""

    def __reduce__(self):
        # Read in a worker process, the error comes back pickled; its cause
        # (the HTTP client's error) travels with it, since the kind of failure
        # is read from there (a timeout, a refusal), or one of the same kind
        # and words when the cause itself does not pickle.
        return _historian_error, (self.args, _portable(self.__cause__))


def _historian_error(args: tuple, cause) -> HistorianError:
    error = HistorianError(*args)
    error.__cause__ = cause
    return error


def _portable(cause):
    if cause is None:
        return None
    try:
        pickle.loads(pickle.dumps(cause))
        return cause
    except Exception:
        try:
            return type(cause)(str(cause))
        except Exception:
            return RuntimeError(str(cause))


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

    Each point is asked through ``quorvel.get_history_value._with_row_times``:
    the module's own call, with its limits and errors, that also hands back
    every row's time, which ``get_history_value`` itself drops. The points
    are read in the worker processes (``QUORVEL_HISTORIAN_PROCESSES``, as
    many at once as there are processes), or with 0 in this process,
    ``QUORVEL_HISTORIAN_CONCURRENCY`` at a time (default 4) in threads. A
    worker that ends while reading fails the whole window (HistorianError);
    the next window has a new pool.
    """
    asked = _Asked.of(points, start, end, interval)
    threads, size = _concurrency(), worker_processes()
    if size and _may_have_children():
        columns = _columns_in_workers(asked, size)
    else:
        columns = _columns_here(asked, threads)
    return asked.frame(columns)


class _Asked:
    """A window checked and put as the historian is asked it: the points, the
    window's text (several windows for a long one), the ticks expected."""

    def __init__(self, points: list, first: _dt.datetime, last: _dt.datetime, seconds: float):
        self.points = points
        self.first = first
        self.period_ms = int(round(seconds * 1000))
        self.ticks = int((last - first) // _dt.timedelta(milliseconds=self.period_ms)) + 1
        window = f"{_text(first)},{_text(last)}"
        long = self.ticks > TICKS_PER_REQUEST and self.period_ms % 1000 == 0
        self.text = _windows(first, last, self.period_ms, self.ticks) if long else window
        self.shown = f"{window.replace(',', ' .. ')} every {seconds:g} s"

    @classmethod
    def of(cls, points, start, end, interval) -> "_Asked":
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
        return cls(points, first, last, _interval_seconds(interval))

    def frame(self, columns: dict) -> pd.DataFrame:
        """The window's frame of `columns` (the points' float arrays, which
        it takes: the dict is emptied).

        The frame keeps one ticks x points array, a row per tick, as its
        block: scoring reads such a window as that array itself, without a
        copy of its own, and each point's column is let go once copied in,
        so that a long window is held about once, not twice."""
        expected, _ = _expected_ticks(self.first, self.period_ms, self.ticks)
        index = pd.DatetimeIndex(expected.astype("datetime64[us]"), name="time")
        names = list(columns)
        values = np.empty((len(index), len(names)))
        for j, name in enumerate(names):
            values[:, j] = columns.pop(name)
        return pd.DataFrame(values, index=index, columns=names, copy=False)


@functools.lru_cache(maxsize=4)
def _expected_ticks(first: _dt.datetime, period_ms: int, ticks: int) -> tuple:
    """The ticks asked for, in microseconds (the unit of the frame's index),
    and their plant-form texts, made once for all points: rows that carry
    exactly these are the ticks, without parsing every point's times (up to
    one request's ticks; a longer window's rows are parsed, as are rows in
    another form of the same times)."""
    expected = np.datetime64(first, "us").astype(np.int64) + np.arange(ticks, dtype=np.int64) * (period_ms * 1000)
    expected.setflags(write=False)
    plain = (plant_time.format_column(expected.astype("datetime64[us]"))
             if period_ms % 1000 == 0 and ticks <= TICKS_PER_REQUEST else None)
    return expected, plain


def _point_column(asked: _Asked, name: str) -> np.ndarray:
    """One point of the window through the module's own call, checked: its
    values as floats, one per tick."""
    import quorvel

    try:
        values, times = quorvel.get_history_value._with_row_times(name, asked.text, asked.period_ms)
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
    if column.size != asked.ticks:
        raise HistorianError(
            f"the historian answered {column.size} samples for point {name!r}; the window {asked.shown} has "
            f"{asked.ticks}"
        )
    expected, plain = _expected_ticks(asked.first, asked.period_ms, asked.ticks)
    if times[0] != plain:
        _check_ticks(name, times[0], expected, asked.shown)
    return column


def _columns_here(asked: _Asked, threads: int) -> dict:
    """The window's columns read in this process, `threads` points at a time."""
    import quorvel  # noqa: F401  (once, here: threads importing it at once may see it half made)

    points = asked.points
    workers = min(threads, len(points))
    if workers == 1:
        return {name: _point_column(asked, name) for name in points}
    # The first failing point in the order given is the one reported, as
    # when the points are asked one after another; the requests not yet
    # sent by then are dropped.
    with concurrent.futures.ThreadPoolExecutor(workers, thread_name_prefix="quorvel-fetch") as pool:
        futures = [pool.submit(_point_column, asked, name) for name in points]
        try:
            return {name: future.result() for name, future in zip(points, futures)}
        finally:
            for future in futures:
                future.cancel()


# ---------------------------------------------------------------- worker processes

_pool_lock = threading.Lock()
_pool: "concurrent.futures.ProcessPoolExecutor | None" = None
_pool_size = 0


def worker_processes() -> int:
    """How many worker processes read the historian's answers
    (``QUORVEL_HISTORIAN_PROCESSES``); 0: this process does. Without the
    setting, 0, or DEFAULT_PROCESSES once start_workers was called."""
    return whole_number(PROCESSES_SETTING, _default_processes, 0, _MAX_PROCESSES)


_here = threading.local()


@contextlib.contextmanager
def in_this_process():
    """The windows fetched inside are read in this process, in threads,
    whatever ``QUORVEL_HISTORIAN_PROCESSES`` says: for work that runs in
    several processes already (a backfill's windows in Dask's workers),
    whose every worker would otherwise start a pool of its own."""
    before = getattr(_here, "on", False)
    _here.on = True
    try:
        yield
    finally:
        _here.on = before


def _may_have_children() -> bool:
    # a daemonic process may not start processes: it reads the answers itself
    return not getattr(_here, "on", False) and not multiprocessing.current_process().daemon


def _worker_pool(size: int) -> concurrent.futures.ProcessPoolExecutor:
    """The kept pool of `size` processes, made anew when there is none (or
    the last one broke). They come from a fork server, started clean (never
    a fork of this process, whose threads may hold locks), with this module
    and the client loaded once for all of them."""
    global _pool, _pool_size
    with _pool_lock:
        if _pool is None or _pool_size != size:
            if _pool is not None:
                _pool.shutdown(wait=False, cancel_futures=True)
            context = multiprocessing.get_context("forkserver")
            context.set_forkserver_preload([__name__, "quorvel"])
            _pool = concurrent.futures.ProcessPoolExecutor(size, mp_context=context, initializer=_watch_owner,
                                                           initargs=(os.getpid(),))
            _pool_size = size
        return _pool


#: How often a worker looks whether the process it reads for is still there.
_OWNER_CHECK_S = 1.0


def _watch_owner(owner: int) -> None:
    """In a worker process, at its start: ends it once `owner` (the process
    whose pool it is) has gone, killed without a word; a worker otherwise
    waits for its next task for ever, holding that process's output pipes."""

    def watch():
        while True:
            time.sleep(_OWNER_CHECK_S)
            if _gone(owner):
                os._exit(0)

    threading.Thread(target=watch, name="quorvel-owner-watch", daemon=True).start()


def _gone(pid: int) -> bool:
    """Whether the process has ended: no such process (or another user's of
    that number now), or one that ended and is not reaped yet (a parent that
    reads its output pipes to their end before it reaps it)."""
    try:
        os.kill(pid, 0)
    except (ProcessLookupError, PermissionError):
        return True
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            return stat.read().rsplit(b")", 1)[-1].split()[0] == b"Z"
    except (OSError, IndexError):
        return False


def start_workers() -> None:
    """Starts the worker processes now, if there are to be any, without
    waiting for them: their start (a fork server loading this module and the
    client) then overlaps what the caller does before its first fetch.
    From then on, the default without the setting is DEFAULT_PROCESSES: the
    program that calls this (run, the service) is one whose main module a
    worker may import."""
    global _default_processes
    _default_processes = DEFAULT_PROCESSES
    size = worker_processes()
    if size and _may_have_children():
        pool = _worker_pool(size)
        try:
            for _ in range(size):
                pool.submit(_ready)
        except BrokenProcessPool:
            _discard(pool)


def _ready() -> None:
    """A worker's first task: nothing, once it is up."""


def _discard(pool) -> None:
    """Forgets a broken pool; the next window makes a new one."""
    global _pool
    with _pool_lock:
        if _pool is pool:
            _pool = None
    pool.shutdown(wait=False, cancel_futures=True)


def _broken(asked: _Asked) -> HistorianError:
    return HistorianError(f"the historian's answers for the window {asked.shown} were not read: a worker process "
                          f"reading them ended ({PROCESSES_SETTING}); nothing of the window is kept")


def _environment() -> dict:
    """This process's environment, which the historian's settings (and the
    HTTP client's proxy settings) are read from at every call; a worker takes
    it on before each request, so that it asks as this process would now."""
    return dict(os.environ)


_applied_environment: "dict | None" = None


def _take_environment(environment: dict) -> None:
    global _applied_environment
    if environment != _applied_environment:
        os.environ.clear()
        os.environ.update(environment)
        _applied_environment = environment


# A worker hands a HistorianError back as its result, not raised: the pool
# replaces the cause of what a task raises with the worker's traceback, and
# the cause (the HTTP client's error) says what kind of failure it was.


def _worker_column(environment: dict, asked: _Asked, name: str) -> tuple:
    """In a worker process: one point's (column, None), an array, not a
    frame, or (None, the HistorianError)."""
    _take_environment(environment)
    try:
        return _point_column(asked, name), None
    except HistorianError as exc:
        return None, exc


def _worker_window(environment: dict, asked: _Asked) -> tuple:
    """In a worker process: a whole window's (columns, None), its points one
    after another (the other workers read other windows meanwhile), or
    (None, the HistorianError)."""
    _take_environment(environment)
    try:
        return _columns_here(asked, 1), None
    except HistorianError as exc:
        return None, exc


def _returned(answer: tuple):
    value, error = answer
    if error is not None:
        cause = error.__cause__
        if cause is not None and cause.__traceback__ is None:
            # raised once here, so that a traceback shown (--debug) begins as
            # one and not with the bare cause, which came without its own
            try:
                raise cause
            except BaseException:
                pass
        raise error
    return value


def _columns_in_workers(asked: _Asked, size: int) -> dict:
    """The window's columns, a point per task in the worker processes; the
    first failing point in the order given is the one reported."""
    pool = _worker_pool(size)
    environment = _environment()
    futures = []
    try:
        futures = [pool.submit(_worker_column, environment, asked, name) for name in asked.points]
        return {name: _returned(future.result()) for name, future in zip(asked.points, futures)}
    except BrokenProcessPool as exc:
        _discard(pool)
        raise _broken(asked) from exc
    finally:
        for future in futures:
            future.cancel()


class _WindowAhead:
    """A window being read in a worker process; result() is its frame or
    raises what reading it raised."""

    def __init__(self, asked: "_Asked | None", future=None, error: "BaseException | None" = None, pool=None):
        self._asked, self._future, self._error, self._pool = asked, future, error, pool

    def result(self) -> pd.DataFrame:
        if self._error is not None:
            raise self._error
        try:
            columns = _returned(self._future.result())
        except BrokenProcessPool as exc:
            _discard(self._pool)
            raise _broken(self._asked) from exc
        return self._asked.frame(columns)

    def cancel(self) -> bool:
        return self._future.cancel() if self._future is not None else True


def submit_window(points: Sequence[str], start, end, interval):
    """Starts reading the window in a worker process, or None when there are
    none (``QUORVEL_HISTORIAN_PROCESSES`` 0, or this process may not have
    any); its result() is what fetch_window would give or raise."""
    size = worker_processes()
    if not size or not _may_have_children():
        return None
    try:
        asked = _Asked.of(points, start, end, interval)
    except InputError as exc:
        return _WindowAhead(None, error=exc)
    pool = _worker_pool(size)
    try:
        return _WindowAhead(asked, pool.submit(_worker_window, _environment(), asked), pool=pool)
    except BrokenProcessPool:
        _discard(pool)
        return _WindowAhead(asked, error=_broken(asked))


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
    return whole_number(CONCURRENCY_SETTING, DEFAULT_CONCURRENCY, 1, _MAX_CONCURRENCY)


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
