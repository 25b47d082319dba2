"""SQLite store of plant point samples for the stand-in historian.

A store is one SQLite file with two tables:

``point``
    one row per point name (``id``, ``name``); names are kept exactly as
    given, blanks, colons and dots included ("SRC1:FIC101.PV").
``sample``
    one row per stored value (``point_id``, ``t``, ``value``), ``t`` being the
    sample time in whole seconds since 1970-01-01 00:00:00 of the plant's
    local clock (no time zone is involved anywhere). The primary key
    (``point_id``, ``t``) is the index that every lookup uses, and it makes a
    second load of the same (point, time) replace the value instead of adding
    a row.

Samples come in three ways, all of which write in one transaction, so a
rejected input leaves the store as it was:

- :func:`load_csv` reads a wide CSV file, header ``time,<point 1>,<point 2>,...``
  and one row per timestamp, an empty cell meaning "no sample";
- :func:`load_columns` takes the same shape from Python (a list of timestamps
  and one value sequence per point, ``None`` or NaN meaning "no sample");
- :func:`load_samples` takes ``(point, time, value)`` triples.

Timestamps are text of the form "YYYY-MM-DD HH:MM:SS" or ``datetime`` objects
with whole seconds; values must be finite numbers, because the historian
answers strict JSON, which has no NaN or infinity.

Reading (:meth:`HistorianStore.sample`) implements the sampling rule that the
server documents in :mod:`quorvel_standins.historian`.
"""

from __future__ import annotations

import csv
import math
import numbers
import os
import re
from datetime import datetime, timedelta
from pathlib import Path
from typing import Iterable, Iterator, Mapping, Sequence, Union

import numpy as np

from morvain import sqlite_file
from quorvel_services.errors import InputError, NotFoundError, QuorvelError
from quorvel_services import plant_time

__all__ = [
    "TIME_FORMAT",
    "HistorianStore",
    "LoadError",
    "NoSamplesError",
    "HistorianStoreError",
    "UnknownPointError",
    "format_tick",
    "load_columns",
    "load_csv",
    "load_samples",
    "parse_timestamp",
]

TIME_FORMAT = plant_time.FORMAT

# float() would also take "1_000", "nan", "infinity" and full-width digits;
# a CSV cell is a plain ASCII decimal number or a mistake worth reporting.
_NUMBER_RE = re.compile(r"[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?")

_EPOCH = datetime(1970, 1, 1)

Timestamp = Union[str, datetime]

_SCHEMA = """
CREATE TABLE point (
    id   INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE
);
CREATE TABLE sample (
    point_id INTEGER NOT NULL REFERENCES point(id),
    t        INTEGER NOT NULL,
    value    REAL NOT NULL,
    PRIMARY KEY (point_id, t)
) WITHOUT ROWID;
"""


class HistorianStoreError(QuorvelError):
    """The store file is missing, unreadable or not a historian store."""


def _layout() -> sqlite_file.Layout:
    return sqlite_file.Layout(
        name="historian store",
        version=1,
        schema=_SCHEMA,
        tables=frozenset({"point", "sample"}),
        error=HistorianStoreError,
        # stores written before the layout had a number hold the same tables
        upgrades={0: _SCHEMA.replace("CREATE TABLE", "CREATE TABLE IF NOT EXISTS")},
    )


class LoadError(InputError):
    """Input rejected by a loader; the message says where and why."""


class UnknownPointError(NotFoundError):
    """The store has no point of the requested name."""

    def __init__(self, name: str):
        super().__init__(f"unknown point {name!r}")
        self.name = name


class NoSamplesError(NotFoundError):
    """The point exists (its CSV column was all empty) but holds no value."""

    def __init__(self, name: str):
        super().__init__(f"point {name!r} has no samples")
        self.name = name


def parse_timestamp(text: str) -> datetime:
    """Parse "YYYY-MM-DD HH:MM:SS"; raise ValueError naming the bad text."""
    return plant_time.parse(text)


def to_seconds(when: datetime) -> int:
    """Whole seconds since the epoch of a naive plant-clock time."""
    return (when - _EPOCH) // timedelta(seconds=1)


def format_tick(tick_ms: int) -> str:
    """Text of a tick time given in milliseconds since the epoch.

    Ticks on whole seconds (every period that is a multiple of 1000 ms) use
    the request's own form; others carry the milliseconds, so that no two
    ticks of one answer share a text.
    """
    when = _EPOCH + timedelta(seconds=tick_ms // 1000)
    # isoformat, unlike strftime, pads years before 1000 to four digits
    text = when.isoformat(sep=" ")
    if tick_ms % 1000:
        text += f".{tick_ms % 1000:03d}"
    return text


def _coerce_time(when: Timestamp) -> int:
    if isinstance(when, datetime):
        if when.tzinfo is not None:
            raise InputError(f"{when!r} carries a time zone; the store keeps plant-clock times")
        if when.microsecond:
            raise InputError(f"{when!r} has a fraction of a second; the store keeps whole seconds")
        return to_seconds(when)
    return to_seconds(parse_timestamp(when))


def _coerce_value(value: object) -> float:
    # bool is a Number too, but a True in a sample column is a mistake, not 1.0
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise InputError(f"{value!r} is not a number")
    number = float(value)
    if not math.isfinite(number):
        raise InputError(f"{value!r} is not a finite number")
    return number


def _is_missing(value: object) -> bool:
    return value is None or (
        isinstance(value, numbers.Real) and not isinstance(value, bool) and math.isnan(value)
    )


class HistorianStore:
    """An open store file.

    ``HistorianStore(path)`` opens an existing store read-only, which is what
    the server does for every request; ``HistorianStore(path, create=True)``
    opens it for writing and creates the file and its tables when missing.
    Use it as a context manager, or call :meth:`close`.

    A store written here is in SQLite's WAL mode, so readers keep reading
    the last committed state while a load writes, instead of failing with
    "database is locked" until it commits.

    One instance is used by one thread at a time; a read-only one may be
    handed from thread to thread between calls (the server reads one
    answer's chunks in whichever worker thread is free).
    """

    def __init__(self, path: Union[str, os.PathLike], *, create: bool = False):
        self.path = os.fspath(path)
        self._conn = None
        if create:
            self._conn = sqlite_file.connect(Path(self.path), _layout())
        else:
            if not os.path.isfile(self.path):
                raise HistorianStoreError(f"historian store {self.path!r} does not exist")
            self._conn = sqlite_file.connect(Path(self.path), _layout(), write=False)
            self._check_schema()

    def _check_schema(self) -> None:
        tables = {row[0] for row in self._conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        missing = {"point", "sample"} - tables
        if missing:
            self._conn.close()
            raise HistorianStoreError(
                f"{self.path!r} is not a historian store (no table {', '.join(sorted(missing))});"
                " create one with 'quorvel-historian load'"
            )

    def close(self) -> None:
        self._conn.close()

    def __enter__(self) -> "HistorianStore":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"HistorianStore({self.path!r})"

    # -- reading ---------------------------------------------------------

    def point_names(self) -> list[str]:
        return [row[0] for row in self._conn.execute("SELECT name FROM point ORDER BY name")]

    def sample_count(self, name: str) -> int:
        return self._conn.execute(
            "SELECT count(*) FROM sample WHERE point_id = ?", (self._point_id(name),)
        ).fetchone()[0]

    def _point_id(self, name: str) -> int:
        row = self._conn.execute("SELECT id FROM point WHERE name = ?", (name,)).fetchone()
        if row is None:
            raise UnknownPointError(name)
        return row[0]

    def sample(self, name: str, start_ms: int, tick_count: int, period_ms: int) -> list[float]:
        """Values of point `name` at ``start_ms + k * period_ms``, k < tick_count.

        Each value is the last stored one at or before its tick; ticks before
        the point's first stored sample take that first sample's value.
        Times are milliseconds since the epoch. Raises UnknownPointError or
        NoSamplesError.
        """
        return [value for chunk in self.sample_chunks(name, start_ms, tick_count, period_ms) for value in chunk]

    def sample_chunks(
        self, name: str, start_ms: int, tick_count: int, period_ms: int, chunk_ticks: int = 8192
    ) -> Iterator[list[float]]:
        """The values of :meth:`sample`, in lists of at most `chunk_ticks`.

        The stored samples are read as the ticks need them, so a long window
        costs the memory of one chunk, not of the whole answer. The point is
        looked up, and UnknownPointError or NoSamplesError raised, when the
        first chunk is asked for.
        """
        for _, values in self.sample_arrays(name, start_ms, tick_count, period_ms, chunk_ticks):
            yield values.tolist()

    def sample_arrays(
        self, name: str, start_ms: int, tick_count: int, period_ms: int, chunk_ticks: int = 8192
    ) -> Iterator[tuple[np.ndarray, np.ndarray]]:
        """The ticks (int64 milliseconds) and values (float64) of
        :meth:`sample`, in arrays of at most `chunk_ticks`.

        Each chunk reads the stored samples up to its last tick and takes the
        value of every tick with one search over them, so the cost per tick
        is NumPy's, not the interpreter's.
        """
        point_id = self._point_id(name)
        first_tick_s = start_ms // 1000
        held = self._conn.execute(
            "SELECT value FROM sample WHERE point_id = ? AND t <= ? ORDER BY t DESC LIMIT 1",
            (point_id, first_tick_s),
        ).fetchone()
        if held is None:
            held = self._conn.execute(
                "SELECT value FROM sample WHERE point_id = ? ORDER BY t LIMIT 1", (point_id,)
            ).fetchone()
            if held is None:
                raise NoSamplesError(name)
        value = held[0]
        read_to_s = first_tick_s  # the samples up to this second are applied
        for first in range(0, tick_count, chunk_ticks):
            ticks = start_ms + period_ms * np.arange(first, min(first + chunk_ticks, tick_count), dtype=np.int64)
            last_s = int(ticks[-1]) // 1000
            rows = self._conn.execute(
                "SELECT t, value FROM sample WHERE point_id = ? AND t > ? AND t <= ? ORDER BY t",
                (point_id, read_to_s, last_s),
            ).fetchall()
            read_to_s = max(read_to_s, last_s)
            if rows:
                stored = np.array(rows, dtype=np.float64).reshape(-1, 2)
                times_ms = stored[:, 0].astype(np.int64) * 1000
                values = np.concatenate(([value], stored[:, 1]))
                # the last sample at or before each tick; 0 is the held value
                at = np.searchsorted(times_ms, ticks, side="right")
                yield ticks, values[at]
                value = float(values[-1])
            else:
                yield ticks, np.full(ticks.size, value, dtype=np.float64)

    # -- writing ---------------------------------------------------------

    def _write(self, triples: Iterable[tuple[str, int, float]]) -> int:
        ids: dict[str, int] = {}
        count = 0
        with sqlite_file.transaction(self._conn):  # commit all or roll back all
            for name, t, value in triples:
                point_id = ids.get(name)
                if point_id is None:
                    point_id = ids[name] = self._ensure_point(name)
                if t is None:
                    continue  # only registers the point
                self._conn.execute(
                    "INSERT INTO sample (point_id, t, value) VALUES (?, ?, ?)"
                    " ON CONFLICT (point_id, t) DO UPDATE SET value = excluded.value",
                    (point_id, t, value),
                )
                count += 1
        return count

    def _ensure_point(self, name: str) -> int:
        self._conn.execute("INSERT OR IGNORE INTO point (name) VALUES (?)", (name,))
        return self._conn.execute("SELECT id FROM point WHERE name = ?", (name,)).fetchone()[0]

    def add_samples(self, samples: Iterable[tuple[str, Timestamp, object]]) -> int:
        """Store ``(point, time, value)`` triples; return how many were written.

        A (point, time) given twice keeps the later value.
        """

        def checked():
            for index, item in enumerate(samples):
                try:
                    name, when, value = item
                except (TypeError, ValueError):
                    raise LoadError(f"sample {index}: expected (point, time, value), got {item!r}") from None
                if not isinstance(name, str):
                    raise LoadError(f"sample {index}: point name {name!r} is not text")
                try:
                    yield name, _coerce_time(when), _coerce_value(value)
                except ValueError as exc:
                    raise LoadError(f"sample {index} of point {name!r}: {exc}") from None

        return self._write(checked())

    def add_columns(self, times: Sequence[Timestamp], columns: Mapping[str, Sequence[object]]) -> int:
        """Store the wide form: ``columns[name][i]`` is the value at ``times[i]``.

        ``None`` or NaN means no sample at that time. A column without any
        value still registers its point. Returns the number of values stored.
        """
        seconds = []
        for index, when in enumerate(times):
            try:
                seconds.append(_coerce_time(when))
            except ValueError as exc:
                raise LoadError(f"time {index}: {exc}") from None
        for name, values in columns.items():
            if not isinstance(name, str):
                raise LoadError(f"point name {name!r} is not text")
            if len(values) != len(seconds):
                raise LoadError(f"point {name!r} has {len(values)} values for {len(seconds)} times")

        def checked():
            for name, values in columns.items():
                yield name, None, None
                for index, (t, value) in enumerate(zip(seconds, values)):
                    if _is_missing(value):
                        continue
                    try:
                        yield name, t, _coerce_value(value)
                    except ValueError as exc:
                        raise LoadError(f"point {name!r}, time {index} ({times[index]}): {exc}") from None

        return self._write(checked())

    def load_csv(self, csv_path: Union[str, os.PathLike]) -> int:
        """Load a wide CSV file; return the number of values stored."""
        where = os.fspath(csv_path)
        with open(where, newline="", encoding="utf-8-sig") as handle:
            reader = csv.reader(handle)
            try:
                return self._write(_csv_triples(reader, where))
            except csv.Error as exc:
                raise LoadError(f"{where} line {reader.line_num}: {exc}") from None
            except UnicodeDecodeError:
                raise LoadError(f"{where} after line {reader.line_num}: the file is not UTF-8 text") from None


def _csv_triples(reader, where: str):
    header = next(reader, None)
    if not header:
        found = "an empty file" if header is None else "an empty line"
        raise LoadError(f"{where} line 1: expected a header 'time,<point>,...', found {found}")
    names = _check_header(header, where)
    for name in names:
        yield name, None, None
    for row in reader:
        line = reader.line_num
        if not row:
            continue  # a blank line between records
        if len(row) != len(header):
            raise LoadError(f"{where} line {line}: {len(row)} cells, the header has {len(header)}")
        try:
            t = to_seconds(parse_timestamp(row[0]))
        except ValueError as exc:
            raise LoadError(f"{where} line {line}, column 'time': {exc}") from None
        for name, cell in zip(names, row[1:]):
            cell = cell.strip()
            if cell == "":
                continue
            if not _NUMBER_RE.fullmatch(cell):
                raise LoadError(f"{where} line {line}, column {name!r}: {cell!r} is not a number")
            value = float(cell)
            if not math.isfinite(value):  # an exponent too large for a double
                raise LoadError(f"{where} line {line}, column {name!r}: {cell!r} is out of range")
            yield name, t, value


def _check_header(header: list[str], where: str) -> list[str]:
    if header[0] != "time":
        raise LoadError(f"{where} line 1: the first column must be 'time', found {header[0]!r}")
    names = header[1:]
    if not names:
        raise LoadError(f"{where} line 1: the header names no points after 'time'")
    seen: dict[str, int] = {}
    for column, name in enumerate(names, start=2):
        if name == "":
            raise LoadError(f"{where} line 1: column {column} has an empty point name")
        if name in seen:
            raise LoadError(f"{where} line 1: point {name!r} appears in columns {seen[name]} and {column}")
        seen[name] = column
    return names


def load_csv(store_path: Union[str, os.PathLike], csv_path: Union[str, os.PathLike]) -> int:
    """Load a wide CSV file into the store at `store_path` (created if missing)."""
    with HistorianStore(store_path, create=True) as store:
        return store.load_csv(csv_path)


def load_columns(
    store_path: Union[str, os.PathLike],
    times: Sequence[Timestamp],
    columns: Mapping[str, Sequence[object]],
) -> int:
    """Load wide-form data from Python (see :meth:`HistorianStore.add_columns`)."""
    with HistorianStore(store_path, create=True) as store:
        return store.add_columns(times, columns)


def load_samples(
    store_path: Union[str, os.PathLike], samples: Iterable[tuple[str, Timestamp, object]]
) -> int:
    """Load ``(point, time, value)`` triples (see :meth:`HistorianStore.add_samples`)."""
    with HistorianStore(store_path, create=True) as store:
        return store.add_samples(samples)
