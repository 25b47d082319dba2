"""Backfill jobs and the windows they are cut into.

A job file lists (model id, version) pairs to re-score, each optionally with
its own span and sampling interval; the command line gives the defaults.

TOML, one table per job::

    [[job]]
    model_id = "4356"
    version = "v-2020-06-10 10:49:08"
    start = "2020-01-01 00:00:00"      # optional, also a TOML local date-time
    end = "2021-12-31 23:59:00"        # optional
    interval = 60                      # optional, whole seconds
    max_missing = 0.25                 # optional, a share in [0, 1)

CSV, a header row and one row per job (blank cells take the default; the
columns after version are optional)::

    model_id,version,start,end,interval,max_missing
    4356,v-2020-06-10 10:49:08,,,,
    4357,v-1,2021-01-01 00:00:00,2021-06-30 23:59:00,300,0

`max_missing` is the share of the model's columns a sample may miss and
still be scored, its missing values estimated (status "partial"); past it
the sample is "missing" (see quorvel_services.monitoring.partial). The
command line's ``--max-missing`` is the default of the jobs without their
own, and the scoring's default share that of the others.

The span of a job is the ticks start, start + interval, ... up to and
including end, the same ticks the historian answers for that window. It is
cut into windows of a whole number of ticks; the first window starts at the
job's start, so every job has its own grid and a rerun of the same job cuts
exactly the same windows.

A model with L lags scores a sample only when the L samples before it are
in the window, so every window fetches L ticks before its own first tick
(its *lead*), the first window too, as ``quorvel-monitor run`` does: the
rows of a backfill are the ticks start .. end of every job, exactly those
of one ``run`` over the job's span.
"""

from __future__ import annotations

import csv
import datetime as _dt
import math
import os
import sys
from dataclasses import dataclass
from pathlib import Path
from collections.abc import Sequence
from typing import Iterable, Iterator, Mapping, Optional, Union

from quorvel_services.errors import InputError
from quorvel_services import plant_time
from quorvel_services.monitoring.partial import MAX_MISSING_SHARE, check_max_missing

if sys.version_info >= (3, 11):
    import tomllib
else:  # pragma: no cover - exercised on older interpreters only
    import tomli as tomllib

__all__ = ["JOB_KEYS", "Cut", "Job", "JobFileError", "Window", "cut_windows", "parse_time", "read_jobs", "format_time"]


#: The keys of a job; model_id and version are required in the file.
JOB_KEYS = ("model_id", "version", "start", "end", "interval", "max_missing")

Timestamp = Union[str, _dt.datetime]


class JobFileError(InputError):
    """The job file cannot be used; the message names the file and the job."""


@dataclass(frozen=True)
class Job:
    model_id: str
    version: str
    start: _dt.datetime
    end: _dt.datetime
    interval: int  #: seconds between samples
    where: str  #: "FILE, job N" (TOML) or "FILE, line N" (CSV), for messages
    #: the share of the model's columns a sample may miss and still be scored (partial)
    max_missing: float = MAX_MISSING_SHARE

    @property
    def samples(self) -> int:
        return (self.end - self.start) // _dt.timedelta(seconds=self.interval) + 1


@dataclass(frozen=True)
class Window:
    """One task: the ticks start .. end (inclusive) of one model version.

    The history fetched for it begins `lead` ticks earlier, the model's
    lags; the window writes one row per tick, start .. end.
    """

    model_id: str
    version: str
    start: _dt.datetime
    end: _dt.datetime
    interval: int
    lead: int

    @property
    def key(self) -> tuple[str, str, str]:
        return (self.model_id, self.version, format_time(self.start))

    @property
    def samples(self) -> int:
        """Ticks from start to end."""
        return (self.end - self.start) // _dt.timedelta(seconds=self.interval) + 1

    def describe(self) -> str:
        return f"model {self.model_id} version {self.version!r} {format_time(self.start)} .. {format_time(self.end)}"


def format_time(when: _dt.datetime) -> str:
    return plant_time.format(when)


def parse_time(value: Timestamp, what: str) -> _dt.datetime:
    """A plant-clock time from "YYYY-MM-DD HH:MM:SS" text or a naive datetime
    (a TOML one), in whole seconds; blanks around a file's cell are not part of it."""
    return plant_time.to_datetime(value.strip() if isinstance(value, str) else value, what, whole_seconds=True)


def parse_interval(value: object, what: str) -> int:
    """Whole seconds, > 0, from an integer, an integral float or digits."""
    number: object = value
    if isinstance(value, str):
        text = value.strip()
        try:
            number = int(text) if text.isdigit() else float(text)
        except ValueError:
            number = None
    if isinstance(number, bool) or not isinstance(number, (int, float)) or not math.isfinite(number):
        raise InputError(f"{what}: interval {value!r} is not a whole number of seconds")
    if number != int(number) or number <= 0:
        raise InputError(f"{what}: interval {value!r} is not a positive whole number of seconds")
    return int(number)


def _text(value: object, key: str, where: str) -> str:
    if isinstance(value, bool) or not isinstance(value, (str, int)):
        raise JobFileError(f"{where}: {key} must be a text or an integer, got {value!r}")
    text = str(value)
    if not text.strip() or text != text.strip():
        raise JobFileError(f"{where}: {key} must be a non-empty text without surrounding spaces, got {value!r}")
    return text


def _job(entry: Mapping, where: str, defaults: Mapping) -> Job:
    unknown = [key for key in entry if key not in JOB_KEYS]
    if unknown:
        raise JobFileError(f"{where}: unknown key {unknown[0]!r} (a job has {', '.join(JOB_KEYS)})")
    for key in ("model_id", "version"):
        if entry.get(key) in (None, ""):
            raise JobFileError(f"{where}: {key} is missing")
    model_id = _text(entry["model_id"], "model_id", where)
    version = _text(entry["version"], "version", where)
    values = {}
    for key in ("start", "end", "interval"):
        value = entry.get(key)
        if value is None or value == "":
            value = defaults.get(key)
        if value is None:
            raise JobFileError(f"{where}: no {key}: give it in the job or as --{key}")
        values[key] = value
    try:
        start = parse_time(values["start"], f"{where}, start")
        end = parse_time(values["end"], f"{where}, end")
        interval = parse_interval(values["interval"], where)
    except ValueError as exc:
        raise JobFileError(str(exc)) from None
    if end < start:
        raise JobFileError(f"{where}: end {format_time(end)} is before start {format_time(start)}")
    return Job(model_id, version, start, end, interval, where, _share(entry.get("max_missing"), where, defaults))


def _share(value: object, where: str, defaults: Mapping) -> float:
    """The job's max_missing: its own (a TOML number or a CSV cell), else the default."""
    if value is None or (isinstance(value, str) and not value.strip()):
        value = defaults.get("max_missing")
        return MAX_MISSING_SHARE if value is None else check_max_missing(value, "--max-missing")
    if isinstance(value, str):
        try:
            value = float(value.strip())
        except ValueError:
            raise JobFileError(f"{where}: max_missing must be a number in [0, 1), got {value!r}") from None
    try:
        return check_max_missing(value, f"{where}: max_missing")
    except ValueError as exc:
        raise JobFileError(str(exc)) from None


def _toml_entries(path: Path) -> Iterable[tuple[Mapping, str]]:
    try:
        with open(path, "rb") as stream:
            document = tomllib.load(stream)
    except tomllib.TOMLDecodeError as exc:
        raise JobFileError(f"{path}: not valid TOML ({exc})") from None
    except RecursionError:
        raise JobFileError(f"{path}: nested deeper than a job file can be; list the jobs as [[job]] tables") from None
    extra = [key for key in document if key != "job"]
    if extra:
        raise JobFileError(f"{path}: unknown key {extra[0]!r}; list the jobs as [[job]] tables")
    jobs = document.get("job", [])
    if not isinstance(jobs, list) or not all(isinstance(job, dict) for job in jobs):
        raise JobFileError(f"{path}: 'job' must be an array of tables ([[job]])")
    for number, entry in enumerate(jobs, start=1):
        yield entry, f"{path}, job {number}"


def _csv_entries(path: Path) -> Iterable[tuple[Mapping, str]]:
    with open(path, newline="", encoding="utf-8-sig") as stream:
        reader = csv.reader(stream)
        header = next(reader, None)
        if header is None:
            return
        header = [name.strip() for name in header]
        unknown = [name for name in header if name not in JOB_KEYS]
        if unknown:
            raise JobFileError(f"{path}, line 1: unknown column {unknown[0]!r} (columns: {', '.join(JOB_KEYS)})")
        if len(set(header)) != len(header):
            raise JobFileError(f"{path}, line 1: a column is named twice")
        for cells in reader:
            where = f"{path}, line {reader.line_num}"
            if not any(cell.strip() for cell in cells):
                continue
            if len(cells) != len(header):
                raise JobFileError(f"{where}: {len(cells)} cells for {len(header)} columns")
            yield dict(zip(header, cells)), where


def read_jobs(
    path: Union[str, os.PathLike],
    *,
    start: Optional[Timestamp] = None,
    end: Optional[Timestamp] = None,
    interval: Optional[object] = None,
    max_missing: Optional[float] = None,
) -> list[Job]:
    """The jobs of a TOML (.toml) or CSV (.csv) file, defaults filled in
    (`max_missing` None: the scoring's default share).

    Raises JobFileError naming the file and the job for anything wrong, and
    when the same model version is listed twice (its windows would be
    written twice).
    """
    path = Path(path)
    suffix = path.suffix.lower()
    if suffix not in (".toml", ".csv"):
        raise JobFileError(f"{path}: a job file is .toml or .csv, not {suffix or 'without suffix'!r}")
    defaults = {"start": start, "end": end, "interval": interval, "max_missing": max_missing}
    try:
        entries = list((_toml_entries if suffix == ".toml" else _csv_entries)(path))
    except OSError as exc:
        raise JobFileError(f"cannot read the job file {path}: {exc.strerror or exc}") from None
    except UnicodeDecodeError as exc:
        raise JobFileError(f"{path}: not UTF-8 text ({exc.reason} at byte {exc.start})") from None
    jobs = [_job(entry, where, defaults) for entry, where in entries]
    if not jobs:
        raise JobFileError(f"{path}: no jobs")
    seen: dict[tuple[str, str], str] = {}
    for job in jobs:
        first = seen.setdefault((job.model_id, job.version), job.where)
        if first != job.where:
            raise JobFileError(f"{job.where}: model {job.model_id} version {job.version!r} is already listed at {first}")
    return jobs


class Cut(Sequence):
    """The windows of one job for a model with `lags` lags, as a lazy sequence.

    A window holds `per_window` ticks (the last one may hold fewer) and
    fetches `lags` ticks more before its start. The windows are computed
    from their number when asked for, never listed: a plan of a century
    of one-minute windows costs no more memory than one of a day, and its
    size is known before any window is made.
    """

    def __init__(self, job: Job, lags: int, per_window: int):
        self.job = job
        self.lags = lags
        self.per_window = per_window
        self._step = _dt.timedelta(seconds=job.interval)
        self._stride = per_window * self._step
        self._samples = job.samples
        self._count = -(-self._samples // per_window)

    def __len__(self) -> int:
        return self._count

    @property
    def samples(self) -> int:
        return self._samples

    def __getitem__(self, index):  # type: ignore[override]
        if isinstance(index, slice):
            return [self[k] for k in range(*index.indices(len(self)))]
        count = len(self)
        if index < 0:
            index += count
        if not 0 <= index < count:
            raise IndexError(f"window {index} of {count}")
        job = self.job
        first = index * self.per_window
        last = min(first + self.per_window, self._samples) - 1
        return Window(job.model_id, job.version, job.start + first * self._step, job.start + last * self._step,
                      job.interval, self.lags)

    def __iter__(self) -> Iterator[Window]:
        return (self[index] for index in range(len(self)))

    def index_at(self, start: _dt.datetime) -> Optional[int]:
        """The number of the window that starts at `start`, None when none does."""
        offset = start - self.job.start
        if offset < _dt.timedelta(0) or offset % self._stride:
            return None
        index = offset // self._stride
        return index if index < len(self) else None

    def overlaps(self, start: _dt.datetime, end: _dt.datetime) -> bool:
        """Whether the time from `start` to `end` meets a window of the cut
        (a window covers its first to its last tick)."""
        if end < self.job.start or start > self.job.end:
            return False
        # the last window starting at or before `end`
        index = min((end - self.job.start) // self._stride, len(self) - 1)
        return self[index].end >= start

    def is_window(self, start: _dt.datetime, end: _dt.datetime, interval: int, lead: int) -> bool:
        """Whether (start, end, interval, lead) is exactly one window of the cut."""
        index = self.index_at(start)
        return index is not None and (self[index].end, self.job.interval, self.lags) == (end, interval, lead)


def cut_windows(job: Job, lags: int, window_seconds: int) -> Cut:
    """The windows of `job` for a model with `lags` lags, lazily (see Cut).

    A window holds window_seconds // interval ticks, at least one (the last
    one may be shorter), and fetches `lags` ticks more before its start.
    """
    if window_seconds < job.interval:
        raise InputError(
            f"{job.where}: a window of {window_seconds} s is shorter than the interval of {job.interval} s"
        )
    return Cut(job, lags, window_seconds // job.interval)
