"""History from files instead of the historian: one file, or a directory of them.

A directory holds Parquet (.parquet) or CSV (.csv) files, one per point
set (a single such file may be named instead of a directory): each has a
column "time" and one column per point, one row per sample. Times are
"YYYY-MM-DD HH:MM:SS" text (or Parquet timestamps), plant clock, without a
zone. A point may appear in only one file.

A window asks for the ticks start, start + interval, ... end. A tick takes
the row stamped exactly at that time; a tick without such a row, or with an
empty cell, is a missing value (NaN), which the scoring marks "missing".
Nothing is held or interpolated: unlike the stand-in historian, a file
never answers for a time it has no row for.

Each worker process keeps the index of the directory (which file holds
which point) and its last few CSV files in memory; Parquet files are read
per window, only the row groups that overlap the window and only the
columns asked for. A file that changes on disk is read again.
"""

from __future__ import annotations

import datetime as _dt
import io
import os
import threading
from collections import OrderedDict
from pathlib import Path
from typing import Optional, Sequence, Union

import numpy as np
import pandas as pd

from morvain.record import TIME_COLUMN

from quorvel_services import plant_time
from quorvel_services.errors import InputError

__all__ = ["HistoryDirectory", "HistoryFileError", "history_directory"]

SUFFIXES = (".parquet", ".csv")

# CSV files are parsed whole; a few stay parsed for the windows that follow.
_CSV_CACHE_SIZE = 4


class HistoryFileError(InputError):
    """A history file or directory cannot answer; the message names it."""


def _signature(path: Path) -> tuple[int, int]:
    status = path.stat()
    return status.st_mtime_ns, status.st_size


def _parse_times(values, where: Path) -> pd.DatetimeIndex:
    if pd.api.types.is_datetime64_any_dtype(values):
        times = pd.DatetimeIndex(values)
        if times.tz is not None:
            raise HistoryFileError(f"{where}: column 'time' carries a time zone; history times are plant-clock times")
        return times
    try:
        return plant_time.parse_column(values)
    except plant_time.PlantTimeError as exc:
        raise HistoryFileError(f"{where}: column 'time' holds a value that is not YYYY-MM-DD HH:MM:SS ({exc})") from None


# The rows of a CSV file's time column read at once to find its time range.
_RANGE_CHUNK_ROWS = 1 << 20


def _widened(bounds, times: pd.DatetimeIndex):
    """`bounds` (first, last) widened to hold `times` (NaT left out)."""
    times = times.dropna()
    if not len(times):
        return bounds
    first, last = times.min().to_pydatetime(), times.max().to_pydatetime()
    return (first, last) if bounds is None else (min(bounds[0], first), max(bounds[1], last))


#: The most a CSV file's header line may take: reading the header of a
#: file without a newline must not read the whole file.
MAX_HEADER_BYTES = 1 << 20


def _header_line(file: Path) -> str:
    with open(file, "rb") as handle:
        head = handle.read(MAX_HEADER_BYTES + 1)
    end = head.find(b"\n")
    if end < 0 and len(head) > MAX_HEADER_BYTES:
        raise HistoryFileError(f"history file {file} has no header line within its first {MAX_HEADER_BYTES} bytes")
    return (head if end < 0 else head[:end]).decode("utf-8-sig", errors="replace")


class HistoryDirectory:
    """The history files of one directory (or one history file), indexed by point."""

    def __init__(self, path: Union[str, os.PathLike]):
        self.path = Path(path)
        if self.path.is_file():
            if self.path.suffix.lower() not in SUFFIXES:
                raise HistoryFileError(f"history file {self.path} is neither .parquet nor .csv")
        elif not self.path.is_dir():
            raise HistoryFileError(f"history directory {self.path} does not exist or is not a directory")
        self.signature = self._listing()
        self.files: dict[str, Path] = {}
        for file in self._entries():
            if file.suffix.lower() not in SUFFIXES or not file.is_file() or file.name.startswith("."):
                continue
            for name in self._columns(file):
                if name == TIME_COLUMN:
                    continue
                other = self.files.setdefault(name, file)
                if other != file:
                    raise HistoryFileError(f"point {name!r} is in two history files, {other} and {file}")
        self._csv: OrderedDict[Path, tuple[tuple[int, int], pd.DataFrame]] = OrderedDict()
        self._ranges: dict[Path, tuple[tuple[int, int], Optional[tuple[_dt.datetime, _dt.datetime]]]] = {}

    def _entries(self) -> list[Path]:
        return [self.path] if self.path.is_file() else sorted(self.path.iterdir())

    def _listing(self) -> tuple:
        return tuple((entry.name, *_signature(entry)) for entry in self._entries() if entry.suffix.lower() in SUFFIXES)

    @staticmethod
    def _columns(file: Path) -> list[str]:
        try:
            if file.suffix.lower() == ".parquet":
                import pyarrow.parquet as pq

                names = pq.read_schema(file).names
            else:
                names = list(pd.read_csv(io.StringIO(_header_line(file)), nrows=0).columns)
        except HistoryFileError:
            raise
        except Exception as exc:
            raise HistoryFileError(f"cannot read history file {file}: {exc}") from None
        if TIME_COLUMN not in names:
            raise HistoryFileError(f"history file {file} has no column 'time'")
        return names

    def _csv_frame(self, file: Path) -> pd.DataFrame:
        signature = _signature(file)
        cached = self._csv.get(file)
        if cached is not None and cached[0] == signature:
            self._csv.move_to_end(file)
            return cached[1]
        try:
            frame = pd.read_csv(file, dtype={TIME_COLUMN: str})
        except Exception as exc:
            raise HistoryFileError(f"cannot read history file {file}: {exc}") from None
        frame.index = _parse_times(frame.pop(TIME_COLUMN), file)
        frame = self._checked(frame, file)
        self._csv[file] = (signature, frame)
        while len(self._csv) > _CSV_CACHE_SIZE:
            self._csv.popitem(last=False)
        return frame

    def _parquet_rows(self, file: Path, names: list[str], first: _dt.datetime, last: _dt.datetime) -> pd.DataFrame:
        import pyarrow as pa
        import pyarrow.parquet as pq

        try:
            field = pq.read_schema(file).field(TIME_COLUMN)
            if pa.types.is_timestamp(field.type):
                bounds = (pd.Timestamp(first), pd.Timestamp(last))
            else:
                # fixed-width "YYYY-MM-DD HH:MM:SS" text sorts as the time does
                bounds = (plant_time.format(first), plant_time.format(last))
            table = pq.read_table(
                file,
                columns=[TIME_COLUMN, *names],
                filters=[(TIME_COLUMN, ">=", bounds[0]), (TIME_COLUMN, "<=", bounds[1])],
            )
        except Exception as exc:
            raise HistoryFileError(f"cannot read history file {file}: {exc}") from None
        frame = table.to_pandas()
        frame.index = _parse_times(frame.pop(TIME_COLUMN), file)
        return self._checked(frame, file)

    @staticmethod
    def _checked(frame: pd.DataFrame, file: Path) -> pd.DataFrame:
        duplicated = frame.index.duplicated()
        if duplicated.any():
            when = frame.index[duplicated][0]
            raise HistoryFileError(f"history file {file} has two rows at {plant_time.format(when)}")
        for name in frame.columns:
            if not pd.api.types.is_numeric_dtype(frame[name]) or pd.api.types.is_bool_dtype(frame[name]):
                raise HistoryFileError(f"history file {file}: column {name!r} holds values that are not numbers")
        return frame

    def time_range(self, points: Sequence[str]) -> Optional[tuple[_dt.datetime, _dt.datetime]]:
        """The first and last row time of the files that hold `points`, None
        when they have no rows: a span outside it has no history here.

        A Parquet file answers from its row groups' statistics where it has
        them; a CSV file's time column is read in chunks, never whole.
        """
        missing = [name for name in points if name not in self.files]
        if missing:
            raise HistoryFileError(f"point {missing[0]!r} is in no history file of {self.path}")
        ranges = [self._file_range(file) for file in dict.fromkeys(self.files[name] for name in points)]
        ranges = [bounds for bounds in ranges if bounds is not None]
        if not ranges:
            return None
        return min(first for first, _ in ranges), max(last for _, last in ranges)

    def _file_range(self, file: Path) -> Optional[tuple[_dt.datetime, _dt.datetime]]:
        signature = _signature(file)
        cached = self._ranges.get(file)
        if cached is not None and cached[0] == signature:
            return cached[1]
        try:
            if file.suffix.lower() == ".parquet":
                bounds = self._parquet_range(file)
            else:
                bounds = None
                for chunk in pd.read_csv(file, usecols=[TIME_COLUMN], dtype={TIME_COLUMN: str},
                                         chunksize=_RANGE_CHUNK_ROWS):
                    bounds = _widened(bounds, _parse_times(chunk[TIME_COLUMN], file))
        except HistoryFileError:
            raise
        except Exception as exc:
            raise HistoryFileError(f"cannot read history file {file}: {exc}") from None
        self._ranges[file] = (signature, bounds)
        return bounds

    @staticmethod
    def _parquet_range(file: Path) -> Optional[tuple[_dt.datetime, _dt.datetime]]:
        import pyarrow.parquet as pq

        handle = pq.ParquetFile(file)
        leaves = handle.metadata.schema
        column = next(k for k in range(len(leaves)) if leaves.column(k).path == TIME_COLUMN)
        bounds = None
        for group in range(handle.metadata.num_row_groups):
            rows = handle.metadata.row_group(group)
            if rows.num_rows == 0:
                continue
            statistics = rows.column(column).statistics
            if statistics is not None and statistics.has_min_max and not statistics.null_count:
                times = _parse_times(pd.Series([statistics.min, statistics.max]), file)
            else:
                times = _parse_times(handle.read_row_group(group, columns=[TIME_COLUMN]).column(0).to_pandas(), file)
            bounds = _widened(bounds, times)
        return bounds

    def window(self, points: Sequence[str], start: _dt.datetime, end: _dt.datetime, interval: int) -> pd.DataFrame:
        """The ticks start .. end of `points`, indexed by time ("time"), NaN where missing."""
        missing = [name for name in points if name not in self.files]
        if missing:
            raise HistoryFileError(f"point {missing[0]!r} is in no history file of {self.path}")
        ticks = pd.date_range(start, end, freq=pd.Timedelta(seconds=interval), name=TIME_COLUMN)
        by_file: dict[Path, list[str]] = {}
        for name in points:
            by_file.setdefault(self.files[name], []).append(name)
        columns = {}
        for file, names in by_file.items():
            if file.suffix.lower() == ".parquet":
                rows = self._parquet_rows(file, names, start, end)
            else:
                rows = self._csv_frame(file)[names]
            picked = rows.reindex(ticks)
            for name in names:
                columns[name] = picked[name].to_numpy(dtype=np.float64)
        return pd.DataFrame({name: columns[name] for name in points}, index=ticks)


_directories: dict[Path, HistoryDirectory] = {}
_directories_lock = threading.Lock()


def history_directory(path: Union[str, os.PathLike]) -> HistoryDirectory:
    """The index of `path`, made once per process and again when its files change."""
    key = Path(path).resolve()
    with _directories_lock:
        current = _directories.get(key)
        if current is None or current._listing() != current.signature:
            current = _directories[key] = HistoryDirectory(key)
        return current
