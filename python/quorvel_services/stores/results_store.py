"""The results store: scored samples of monitored models in one SQLite file.

One row per (model id, version, time). Writing a window again replaces its
rows instead of adding to them, so a rerun or an overlapping window neither
duplicates nor loses samples.

The file is ``path`` when given, else the setting ``QUORVEL_RESULTS`` (the
environment, or a key of the TOML file named by ``QUORVEL_CONFIG``; the
environment wins), else ``results.sqlite`` beside the morvain model store.

Layout: table ``model_points`` holds the base point names of every stored
(model id, version), in model order; table ``result`` holds the numbers of
each sample and the per-point flags and contributions in that order (a
model's point list is fixed per version, and one row per sample keeps a
month of a 50-point model at a few thousand rows). Since layout 3 the flags
are a blob of one byte per point (0 or 1) and the contributions a blob of
little-endian float64 per point (NaN where there is none), so that a
window's rows are encoded with NumPy at once rather than as JSON text row by
row; a layout 2 file is read as it is (its JSON arrays) and converted by the
first write. Since layout 7 a "partial" sample keeps the values the model put
in for its missing points (``estimates``: little-endian float64 per point, NaN
where the point was measured); a sample without any is NULL, so a complete
sample costs nothing more. Rows of an older file have none, and read so.
Since layout 8 a row is keyed by the integer ``series`` of its (model id,
version) in ``model_points`` and its time as int64 microseconds since
1970-01-01 of the plant clock, instead of the two texts and the time's text
in every row, and keeps its numbers, status, flags and contributions in one
blob (_body_type): SQLite's cost per row, which grows with a row's columns
and the size of its key, is most of a window's write. An older file is read
as it is and rewritten in the new form by its first write, in one
transaction (a Python function per row: a few seconds per million rows).
"""

from __future__ import annotations

import datetime as _dt
import functools
import itertools
import json
import math
import sqlite3
import struct
from pathlib import Path

import numpy as np
import pandas as pd

import morvain.settings
from morvain import sqlite_file
from morvain.record import model_key, version_text

from quorvel_services.errors import InputError, NotFoundError, QuorvelError
from quorvel_services import plant_time
from quorvel_services.monitoring import empty_result, result_columns, result_frame

__all__ = ["RESULTS_SETTING", "PreparedRows", "ResultsStore", "ResultsStoreError", "default_results_path"]

RESULTS_SETTING = "QUORVEL_RESULTS"

# Bumped when the layout changes, so an old program refuses a newer file.
# Layout 2 holds the service's tables too (progress, gaps, alarms), which
# the service wrote into layout 1 files on its own; layout 3 keeps flags and
# contributions as binary blobs instead of JSON arrays; layout 4 keeps the
# comment given with an alarm's acknowledgement; layout 5 the events of an
# alarm (the changes of its dominant point); layout 7 the estimates of a
# partial sample's missing points; layout 8 keys the rows by two integers.
_SCHEMA_VERSION = 8

_SCHEMA = """
CREATE TABLE IF NOT EXISTS model_points (
    model_id TEXT NOT NULL,
    version  TEXT NOT NULL,
    points   TEXT NOT NULL,
    written  INTEGER NOT NULL,
    series   INTEGER,
    PRIMARY KEY (model_id, version)
);
CREATE UNIQUE INDEX IF NOT EXISTS model_points_series ON model_points (series);
CREATE TABLE IF NOT EXISTS result (
    series    INTEGER NOT NULL,
    time      INTEGER NOT NULL,
    body      BLOB NOT NULL,
    estimates BLOB,
    PRIMARY KEY (series, time)
) WITHOUT ROWID;
"""

# The service's tables, kept in the results file beside the results they
# describe; written by quorvel_services.service.service_store.
_SERVICE_SCHEMA = """
CREATE TABLE IF NOT EXISTS service_progress (
    model_id      TEXT NOT NULL,
    version       TEXT NOT NULL,
    covered_until TEXT NOT NULL,
    alarm_state   TEXT NOT NULL,
    alarm_id      INTEGER,
    PRIMARY KEY (model_id, version)
);
CREATE TABLE IF NOT EXISTS service_gaps (
    id          INTEGER PRIMARY KEY,
    model_id    TEXT NOT NULL,
    version     TEXT NOT NULL,
    start       TEXT NOT NULL,
    end_time    TEXT NOT NULL,
    reason      TEXT NOT NULL,
    first_seen  TEXT NOT NULL,
    last_seen   TEXT NOT NULL,
    attempts    INTEGER NOT NULL,
    resolved_at TEXT
);
CREATE INDEX IF NOT EXISTS service_gaps_model ON service_gaps (model_id, resolved_at);
CREATE TABLE IF NOT EXISTS service_alarms (
    id              INTEGER PRIMARY KEY,
    model_id        TEXT NOT NULL,
    version         TEXT NOT NULL,
    start           TEXT NOT NULL,
    raised          TEXT NOT NULL,
    end_time        TEXT,
    closed          TEXT,
    samples         INTEGER NOT NULL,
    peak_phi        REAL,
    peak_time       TEXT,
    top_points      TEXT NOT NULL,
    acknowledged_at TEXT,
    acknowledged_by TEXT
);
CREATE INDEX IF NOT EXISTS service_alarms_model ON service_alarms (model_id, start);
"""

# Layout 4's column, added apart from the table above: a layout 1 file gets
# that table from the upgrade of layout 1 and this column from that of 3.
_ACK_COMMENT = "ALTER TABLE service_alarms ADD COLUMN acknowledged_comment TEXT"
# Layout 5's column, added the same way: an alarm's dominant point and its
# events (the point's changes), JSON {"point": ..., "events": [...]}; NULL
# for an alarm stored before, which had none.
_ALARM_EVENTS = "ALTER TABLE service_alarms ADD COLUMN events TEXT"
# Layout 6's tables: the service's stale-data state, per model and version
# its quality state and each point's runs of one held value.
_STALE_SCHEMA = """
CREATE TABLE IF NOT EXISTS service_quality (
    model_id TEXT NOT NULL,
    version  TEXT NOT NULL,
    state    TEXT NOT NULL,
    PRIMARY KEY (model_id, version)
);
CREATE TABLE IF NOT EXISTS service_stale (
    model_id   TEXT NOT NULL,
    version    TEXT NOT NULL,
    point      TEXT NOT NULL,
    start      TEXT NOT NULL,
    end_time   TEXT NOT NULL,
    value      REAL,
    samples    INTEGER NOT NULL,
    closed     TEXT,
    first_seen TEXT NOT NULL,
    last_seen  TEXT NOT NULL,
    PRIMARY KEY (model_id, version, point, start)
);
CREATE INDEX IF NOT EXISTS service_stale_time ON service_stale (model_id, version, end_time)
"""
# Layout 7's column, NULL for the rows stored before (which kept no estimates).
_ESTIMATES = "ALTER TABLE result ADD COLUMN estimates BLOB"
# The first layout whose result rows have the column.
_ESTIMATES_LAYOUT = 7
# Layout 8: the rows of a layout 7 file under keys of two integers, each
# row's numbers, flags and contributions in one blob (_body_type). A series
# number is a column of its own, not model_points' rowid, which VACUUM may renumber.
_INTEGER_KEYS = """
ALTER TABLE model_points ADD COLUMN series INTEGER;
UPDATE model_points SET series = rowid;
CREATE UNIQUE INDEX model_points_series ON model_points (series);
CREATE TABLE result_by_series (
    series    INTEGER NOT NULL,
    time      INTEGER NOT NULL,
    body      BLOB NOT NULL,
    estimates BLOB,
    PRIMARY KEY (series, time)
) WITHOUT ROWID;
INSERT INTO result_by_series SELECT p.series, results_time_micros(r.time),
    results_row_body(r.t2, r.q, r.phi, r.limit_value, r.alarm, r.status, r.flags, r.contributions), r.estimates
    FROM result AS r JOIN model_points AS p ON p.model_id = r.model_id AND p.version = r.version;
DROP TABLE result;
ALTER TABLE result_by_series RENAME TO result
"""
_INTEGER_KEYS_LAYOUT = 8

_NUMBERS = ("T2", "Q", "phi")


class ResultsStoreError(QuorvelError):
    """The results file cannot be used: unreadable, foreign, damaged, read-only or locked."""


#: Seconds a reader waits for a lock on the file before the store's error.
READ_BUSY_S = 2.0


_LAYOUT = sqlite_file.Layout(
    name="results store",
    version=_SCHEMA_VERSION,
    schema=_SCHEMA + ";" + _SERVICE_SCHEMA + ";" + _ACK_COMMENT + ";" + _ALARM_EVENTS + ";" + _STALE_SCHEMA,
    tables=frozenset({"model_points", "result", "service_progress", "service_gaps", "service_alarms",
                      "service_quality", "service_stale"}),
    error=ResultsStoreError,
    upgrades={
        1: _SERVICE_SCHEMA,
        # the JSON arrays of layout 2 rewritten as the blobs of layout 3, in
        # the upgrade's one transaction
        2: "UPDATE result SET flags = results_flags_blob(flags),"
           " contributions = results_contributions_blob(contributions) WHERE typeof(flags) = 'text'",
        3: _ACK_COMMENT,
        4: _ALARM_EVENTS,
        5: _STALE_SCHEMA,
        6: _ESTIMATES,
        7: _INTEGER_KEYS,
    },
    functions={
        "results_time_micros": (1, lambda text: _stored_micros(text)),
        "results_row_body": (8, lambda *cells: _row_body(*cells)),
        "results_flags_blob": (1, lambda text: _flags_blob(json.loads(text))),
        "results_contributions_blob": (1, lambda text: _contributions_blob(json.loads(text))),
    },
)

# Rows handed to SQLite at a time, in the one transaction of an upsert.
_UPSERT_BLOCK_ROWS = 32768

# The encodings of layout 3: one byte per flag, little-endian float64 per contribution.
_FLAG_TYPE = np.dtype(np.uint8)
_CONTRIBUTION_TYPE = np.dtype("<f8")


# A row's status, by its code in the row's blob.
_STATUSES = ("ok", "partial", "missing", "overflow")


def _body_type(width: int) -> np.dtype:
    """A layout 8 row's blob: T2, Q, phi and the limit (little-endian
    float64, NaN where there is none), the alarm and the status's code (a
    byte each), a byte per flag and a float64 per contribution. One blob,
    not a column each: SQLite's cost of a row grows with its columns."""
    return np.dtype([("numbers", "<f8", (4,)), ("alarm", "u1"), ("status", "u1"), ("flags", "u1", (width,)),
                     ("contributions", "<f8", (width,))])


# The head of a layout 8 row's blob, as _body_type lays it out.
_BODY_HEAD = struct.Struct("<4dBB")
_EPOCH = _dt.datetime(1970, 1, 1)
_MICROSECOND = _dt.timedelta(microseconds=1)


def _row_body(t2, q, phi, limit, alarm, status, flags, contributions) -> bytes:
    """A layout 7 row's cells as its layout 8 blob (the upgrade's function,
    called per row: plain struct packing, not NumPy, for a file of millions)."""
    numbers = [math.nan if v is None else float(v) for v in (t2, q, phi, limit)]
    return _BODY_HEAD.pack(*numbers, int(alarm), _STATUSES.index(status)) + bytes(flags) + bytes(contributions)


def _stored_micros(text: str) -> int:
    """A layout 7 row's time text (as _time_text wrote it) as its layout 8 key."""
    return (_dt.datetime.fromisoformat(text) - _EPOCH) // _MICROSECOND


def _flags_blob(values) -> bytes:
    return np.asarray(values, dtype=np.int64).astype(_FLAG_TYPE).tobytes()


def _contributions_blob(values) -> bytes:
    numbers = np.array([np.nan if v is None else v for v in values], dtype=np.float64)
    return _finite_or_nan(numbers).astype(_CONTRIBUTION_TYPE).tobytes()


def _finite_or_nan(numbers: np.ndarray) -> np.ndarray:
    # what JSON's null was: every non-finite number reads back as NaN
    return np.where(np.isfinite(numbers), numbers, np.nan)


def default_results_path() -> Path:
    """The results file named by the settings."""
    setting = morvain.settings.setting(RESULTS_SETTING)
    if setting:
        return Path(setting).expanduser()
    return morvain.default_store_path().parent / "results.sqlite"


def _time_text(when) -> str:
    stamp = pd.Timestamp(when)
    if stamp is pd.NaT:
        raise InputError("a result time is missing")
    if stamp.tzinfo is not None:
        raise InputError(f"result time {when!r} has a time zone; results are kept in plant local time")
    return plant_time.format(stamp)


def _bound(when, what: str):
    if when is None:
        return None
    try:
        stamp = pd.Timestamp(when)
    except (TypeError, ValueError):
        raise InputError(f"{what} {when!r} is not a time") from None
    return _time_text(stamp)


def _micros(text: str) -> int:
    """A time's text (as _time_text gives it) as a layout 8 key."""
    return int(plant_time.micros_column([pd.Timestamp(text)])[0])


class ResultsStore:
    """Scored samples, per model id and version, in one SQLite file."""

    def __init__(self, path=None):
        self.path = Path(path).expanduser() if path is not None else default_results_path()

    def __repr__(self) -> str:
        return f"ResultsStore({str(self.path)!r})"

    def create(self) -> None:
        """Lay out the store's file if it is new (a no-op on an existing store).

        For callers that keep tables of their own in the same file: the store
        refuses a file that holds only other tables, so it must come first.
        """
        with self._connect(write=True):
            pass

    def check(self, *, write: bool = False) -> None:
        """Refuse a file that is damaged, or with `write` one that cannot be
        written, with the store's error saying so, before any work is done.

        SQLite writes into a file damaged where a write does not look, and
        spreads the damage; a reader finds it only where it reads. This
        reads the whole file (PRAGMA quick_check), in time linear in its size,
        so it is for the start of a command or a service, not every write.
        """
        try:
            with self._connect(write=False) as conn:
                problems = ["ok"] if conn is None else [row[0] for row in conn.execute("PRAGMA quick_check(3)")]
        except ResultsStoreError as exc:
            if "locked" in str(exc):
                raise
            problems = [str(exc)]
        if problems != ["ok"]:
            found = "; ".join(" ".join(p.split()) for p in problems)
            raise ResultsStoreError(
                f"the results store {self.path} is damaged ({found[:300]}); nothing is written into it: restore it "
                "from a copy, or move it away to start a new one"
            )
        if write and self.path.exists():
            # a write that changes nothing, rolled back: refused by a file
            # (or folder) that cannot be written; a file not there yet is
            # made by the first write
            with self._connect(write=True) as conn:
                (layout,) = conn.execute("PRAGMA user_version").fetchone()
                conn.execute("BEGIN IMMEDIATE")
                try:
                    conn.execute(f"PRAGMA user_version = {int(layout)}")
                finally:
                    conn.execute("ROLLBACK")

    def _connect(self, write: bool, busy_s=None):
        """A connection to the file, or None when there is nothing to read.

        A reader waits READ_BUSY_S at most: readers of the write-ahead log
        wait for no writer, so only a file locked against them (an exclusive
        lock, a recovery) holds one up, and a web request must not hang on it.
        A writer waits `busy_s`, by default as long as any store's writer.
        """
        if busy_s is None:
            busy_s = sqlite_file.BUSY_SECONDS if write else READ_BUSY_S
        return sqlite_file.open_file(self.path, _LAYOUT, write=write, busy_s=busy_s)

    def upsert(self, model_id, version, frame: pd.DataFrame) -> int:
        """Write the rows of a scored frame; returns how many were written.

        A row of the same (model id, version, time) is replaced, so writing a
        window twice leaves one row per sample. All rows are written in one
        transaction: a rejected frame leaves the store as it was.
        """
        rows = self.prepare(model_id, version, frame)
        with self._connect(write=True) as conn, sqlite_file.transaction(conn):
            return rows.write(conn)

    def prepare(self, model_id, version, frame: pd.DataFrame) -> "PreparedRows":
        """The rows of a scored frame checked and encoded, to be written by
        PreparedRows.write into a transaction the caller holds on this file
        (the service writes a period's results in the transaction of its
        progress, so that the two are stored together or not at all). A
        rejected frame raises here, before any transaction is begun."""
        key, version = model_key(model_id), version_text(version)
        if not isinstance(frame, pd.DataFrame):
            raise InputError(f"upsert takes the DataFrame of score_window, not {type(frame).__name__}")
        points = _points_of(frame)
        flag_columns = [f"flag:{p}" for p in points]
        contrib_columns = [f"contrib:{p}" for p in points]
        try:
            micros = plant_time.micros_column(frame.index)
        except (TypeError, ValueError) as exc:
            raise InputError(f"the frame's index is not a column of result times: {exc}") from None
        # windows come in time order: a sort only for a frame that is not
        in_order = micros if bool((micros[1:] > micros[:-1]).all()) else np.sort(micros)
        if (in_order[1:] == in_order[:-1]).any():
            raise InputError("the frame holds one time twice; a result is one row per time")
        count = len(micros)
        # a time's text only for a message
        times = _Texts(frame.index)
        # The checks read the frame a block of rows at a time, and the rows'
        # blobs are made a block at a time as they are written (_Rows): a
        # year of rows is never held encoded, nor its flags copied, beside
        # its frame.
        # Columns of NumPy's numbers convert without fail; others (objects,
        # nullable types) are converted in the checks too, so that one that
        # cannot be fails here, before any transaction.
        converted = [c for c in [*_NUMBERS, "limit", "alarm", *contrib_columns]
                     if not (isinstance(frame[c].dtype, np.dtype) and frame[c].dtype.kind in "fiub")]
        for begin in range(0, count, _UPSERT_BLOCK_ROWS):
            block = frame.iloc[begin:begin + _UPSERT_BLOCK_ROWS]
            flags = block[flag_columns].to_numpy(dtype=np.int64)
            if flags.size and not ((flags == 0) | (flags == 1)).all():
                row = int(np.flatnonzero(((flags != 0) & (flags != 1)).any(axis=1))[0])
                raise InputError(f"the flags at {times[begin + row]} are not 0 or 1: {flags[row].tolist()}")
            if converted:
                _Bodies(block, points, np.zeros(len(block), np.uint8)).rows(0, len(block))
        limits = frame["limit"].to_numpy(dtype=float)
        if not np.isfinite(limits).all():
            raise InputError(f"the limit at {times[int(np.flatnonzero(~np.isfinite(limits))[0])]} is not a "
                             "finite number")
        # compared as the column's own type: a text per row (a year's are
        # tens of megabytes of Python objects) only for a message
        status_column = frame["status"]
        codes = np.full(count, 255, dtype=np.uint8)
        for code, status in enumerate(_STATUSES):
            codes[(status_column == status).to_numpy(dtype=bool, na_value=False)] = code
        statuses = _StatusTexts(status_column)
        if (codes == 255).any():
            status = statuses[int(np.flatnonzero(codes == 255)[0])]
            raise InputError(f"status {status!r} is not 'ok', 'partial', 'missing' or 'overflow'")
        estimates = _frame_estimates(frame, points, times, statuses, codes)
        # the frame as it is now, read again block by block at the write
        body = _Bodies(frame.copy(deep=False), points, codes)
        return PreparedRows(key, version, points, count, _Rows(micros, body, estimates))

    def versions(self, model_id) -> list:
        """The stored versions of a model, the most recently written last."""
        key = model_key(model_id)
        with self._connect(write=False) as conn:
            if conn is None:
                return []
            return [v for (v,) in conn.execute(
                "SELECT version FROM model_points WHERE model_id = ? ORDER BY written", (key,))]

    def read(self, model_id, version=None, start=None, end=None, limit=None) -> pd.DataFrame:
        """The stored rows of a model version, in time order, as score_window gives them.

        `version` None reads the version written most recently. `start` and
        `end` (texts or datetimes, both included) limit the span, and `limit`
        the number of rows read (the first ones in time), so that a caller
        with a bound never reads more than it. A model or version with
        nothing stored raises LookupError.
        """
        key = model_key(model_id)
        version = None if version is None else version_text(version)
        low, high = _bound(start, "start"), _bound(end, "end")
        if low is not None and high is not None and high < low:
            raise InputError(f"the end {high} is before the start {low}")
        with self._connect(write=False) as conn:
            head = None
            if conn is not None:
                (layout,) = conn.execute("PRAGMA user_version").fetchone()
                # a file of an older layout is read as it is, keyed by texts
                series = "series" if layout >= _INTEGER_KEYS_LAYOUT else "NULL"
                if version is None:
                    head = conn.execute(
                        f"SELECT version, points, {series} FROM model_points WHERE model_id = ?"
                        " ORDER BY written DESC LIMIT 1",
                        (key,),
                    ).fetchone()
                else:
                    head = conn.execute(
                        f"SELECT version, points, {series} FROM model_points WHERE model_id = ? AND version = ?",
                        (key, version),
                    ).fetchone()
            if head is None:
                which = "no version" if version is None else f"version {version!r}"
                raise NotFoundError(f"the results store {self.path} holds no results of model {key}, {which}")
            version, points, series = head[0], json.loads(head[1]), head[2]
            # a file of an older layout, read as it is, has no estimates
            estimates = "estimates" if layout >= _ESTIMATES_LAYOUT else "NULL"
            if layout >= _INTEGER_KEYS_LAYOUT:
                query = "SELECT time, body, estimates FROM result WHERE series = ?"
                params = [series]
                low, high = (None if b is None else _micros(b) for b in (low, high))
            else:
                query = (f"SELECT time, t2, q, phi, limit_value, alarm, status, flags, contributions, {estimates}"
                         " FROM result WHERE model_id = ? AND version = ?")
                params = [key, version]
            if low is not None:
                query += " AND time >= ?"
                params.append(low)
            if high is not None:
                query += " AND time <= ?"
                params.append(high)
            query += " ORDER BY time"
            if limit is not None:
                query += " LIMIT ?"
                params.append(int(limit))
            rows = conn.execute(query, params).fetchall()
        return _frame(points, rows)


class PreparedRows:
    """A scored frame's rows ready to be written (ResultsStore.prepare)."""

    def __init__(self, key: str, version: str, points: list, count: int, rows: "_Rows"):
        self.key, self.version, self.points, self.count, self._rows = key, version, points, count, rows

    def write(self, conn) -> int:
        """Write the rows within the open write transaction of `conn` (a
        connection to the store's file); returns how many were written. The
        caller commits, or rolls back on an error, with whatever else it wrote."""
        key, version, points, count = self.key, self.version, self.points, self.count
        stored = conn.execute(
            "SELECT points FROM model_points WHERE model_id = ? AND version = ?", (key, version)
        ).fetchone()
        if stored is not None and json.loads(stored[0]) != points:
            raise InputError(
                f"model {key} version {version!r} is stored with the points {json.loads(stored[0])}, "
                f"the frame has {points}"
            )
        (written,) = conn.execute("SELECT COALESCE(MAX(written), 0) + 1 FROM model_points").fetchone()
        conn.execute(
            "INSERT INTO model_points (model_id, version, points, written, series) VALUES"
            " (?, ?, ?, ?, (SELECT COALESCE(MAX(series), 0) + 1 FROM model_points))"
            " ON CONFLICT (model_id, version) DO UPDATE SET written = excluded.written",
            (key, version, json.dumps(points), written),
        )
        (series,) = conn.execute(
            "SELECT series FROM model_points WHERE model_id = ? AND version = ?", (key, version)
        ).fetchone()
        if count:
            self._rows.write(conn, series)
        return count


class _Rows:
    """A frame's rows as the store keeps them: their keys (int64 µs), their
    blobs (_body_type) and their estimates (rows x points, NaN where measured;
    None when no row has any), written into a table of layout 8.

    A block of rows goes to SQLite in one statement: its blobs (of one
    width) as one blob that SQL cuts per row, its estimates likewise (a row
    of NaN alone is a row without any, NULL), and its times as one JSON
    array that json_each turns into the statement's rows. Per row, that
    costs SQLite's insert and little else, where executemany paid a tuple of
    Python objects and a step of the statement for each row. The times are
    on a grid nearly always: row i's time is first + (i + offset) * step,
    with step the greatest common divisor of the times' distances from the
    first, so that the JSON holds small offsets, all 0 for a regular window
    (a text made without a number's conversion), instead of a 16-digit
    number per row, which cost more than the insert of a small row. A
    row already there is updated in place, which leaves a page unwritten
    when the row is the same (a rerun of a window), where a replace would
    delete the row and insert it again: the same content either way.

    A block on a regular grid (offsets all 0) is first updated where it is
    stored, in one pass over its key range (_UPDATE): the stored times of
    that range on the block's grid are exactly the block's times, and row
    i's blob is found from its time. That is one search of the key for the
    block, where the insert's conflict costs two a row (the failed insert's,
    then the update's); a window scored again (a changed model or data, a
    backfill run again) is all stored and ends there. The rows the update
    did not find are inserted (_ADD, a stored one left as the update made
    it), and a block without stored rows costs the update's one search of
    an empty range. Neither needs JSON, so the row-at-a-time fallback
    gains it too. A block off a grid is upserted row by row as above.
    """

    _SET = ("INSERT INTO result (series, time, body, estimates)"
            " SELECT ?1, ?8 + (j.key + j.value) * ?9, substr(?2, j.key * ?3 + 1, ?3),"
            " nullif(substr(?4, j.key * ?5 + 1, ?5), ?6)"
            " FROM json_each(?7) AS j WHERE true"  # WHERE: SQLite's parser needs it before ON CONFLICT
            " ON CONFLICT (series, time) DO UPDATE SET body = excluded.body, estimates = excluded.estimates")
    _EACH = ("INSERT INTO result (series, time, body, estimates) VALUES (?, ?, ?, ?)"
             " ON CONFLICT (series, time) DO UPDATE SET body = excluded.body, estimates = excluded.estimates")
    # A regular block's stored rows, each given its own blob and estimates:
    # ?7 the first time, ?8 the step, ?9 the last time.
    _UPDATE = ("UPDATE result SET body = substr(?2, (time - ?7) / ?8 * ?3 + 1, ?3),"
               " estimates = nullif(substr(?4, (time - ?7) / ?8 * ?5 + 1, ?5), ?6)"
               " WHERE series = ?1 AND time BETWEEN ?7 AND ?9 AND (time - ?7) % ?8 = 0")
    # The rest of a block after _UPDATE: the rows it did not find.
    _ADD = {statement: statement.split(" ON CONFLICT")[0] + " ON CONFLICT (series, time) DO NOTHING"
            for statement in (_SET, _EACH)}

    def __init__(self, micros: np.ndarray, body: "_Bodies", estimates):
        self.micros, self.body, self.estimates = micros, body, estimates

    def write(self, conn, series: int) -> None:
        """Insert or replace the rows under `series`, a block of
        _UPSERT_BLOCK_ROWS at a time (so that a year of rows is never all
        text at once); one statement a block where this process's SQLite
        has JSON, else a row at a time."""
        set_based = _has_json()
        count = len(self.micros)
        for begin in range(0, count, _UPSERT_BLOCK_ROWS):
            end = min(begin + _UPSERT_BLOCK_ROWS, count)
            block = self._block(series, begin, end)
            statement = self._SET if set_based else self._EACH
            if block[6] is None:  # on a regular grid
                first, step = block[7], block[8]
                updated = conn.execute(self._UPDATE, (*block[:6], first, step, first + (end - begin - 1) * step))
                if updated.rowcount == end - begin:
                    continue
                statement = self._ADD[statement]
            if set_based:
                conn.execute(statement, block[:6] + (block[6] or _zeros(end - begin), *block[7:]))
            else:
                conn.executemany(statement, self._each(series, begin, end, block[1]))

    def _block(self, series: int, begin: int, end: int) -> tuple:
        width = self.body.dtype.itemsize
        # the block's bytes as they lie, bound without a copy of our own
        blobs = memoryview(self.body.rows(begin, end).view(np.uint8))
        if self.estimates is None:
            estimates, estimate_width, absent = None, 0, None
        else:
            estimate_width = self.estimates.shape[1] * _CONTRIBUTION_TYPE.itemsize
            estimates = self.estimates[begin:end].astype(_CONTRIBUTION_TYPE).tobytes()
            absent = np.full(self.estimates.shape[1], np.nan, dtype=_CONTRIBUTION_TYPE).tobytes()
        first, step, offsets = _grid(self.micros[begin:end])
        return (series, blobs, width, estimates, estimate_width, absent, offsets, first, step)

    def _each(self, series: int, begin: int, end: int, blobs: memoryview):
        width = self.body.dtype.itemsize
        data = blobs.tobytes()
        return zip(
            itertools.repeat(series), self.micros[begin:end].tolist(),
            [data[i:i + width] for i in range(0, len(data), width)],
            itertools.repeat(None, end - begin) if self.estimates is None
            else _estimate_cells(self.estimates[begin:end]),
        )


class _Bodies:
    """The blobs (_body_type) of a checked frame's rows, made a block of
    rows at a time: `codes` are the rows' status codes."""

    def __init__(self, frame: pd.DataFrame, points: list, codes: np.ndarray):
        self.frame, self.codes = frame, codes
        self.flags, self.contributions = [f"flag:{p}" for p in points], [f"contrib:{p}" for p in points]
        self.dtype = _body_type(len(points))

    def rows(self, begin: int, end: int) -> np.ndarray:
        block = self.frame.iloc[begin:end]
        body = np.empty(len(block), dtype=self.dtype)
        # every non-finite number reads back as NaN, as SQLite's NULL did
        body["numbers"] = _finite_or_nan(block[list(_NUMBERS) + ["limit"]].to_numpy(dtype=float))
        body["alarm"] = block["alarm"].to_numpy(dtype=bool)
        body["status"] = self.codes[begin:end]
        if self.flags:
            body["flags"] = block[self.flags].to_numpy(dtype=np.int64)
            body["contributions"] = _finite_or_nan(block[self.contributions].to_numpy(dtype=float))
        else:
            body["contributions"] = 0.0
        return body


def _grid(micros: np.ndarray) -> tuple:
    """(first, step, JSON array of offsets) such that time i is
    first + (i + offset i) * step, exactly (in int64: a distance between two
    plant times, years 1 to 9999, fits); the offsets None when all are 0
    (a regular grid: time i is first + i * step)."""
    first = int(micros[0])
    distances = micros - micros[0]
    step = int(np.gcd.reduce(distances)) or 1
    offsets = distances // step - np.arange(len(micros), dtype=np.int64)
    if not offsets.any():
        return first, step, None
    return first, step, json.dumps(offsets.tolist())


def _zeros(count: int) -> str:
    """The JSON offsets of `count` times on a regular grid (_grid's None)."""
    return "[" + "0," * (count - 1) + "0]"


@functools.lru_cache(maxsize=None)
def _has_json() -> bool:
    """Whether this process's SQLite has json_each: built in since SQLite
    3.38 unless left out, and before that where built with JSON1. A
    property of the library every connection of the process shares, so it
    is asked once, of a connection in memory, not at every write."""
    probe = sqlite3.connect(":memory:")
    try:
        probe.execute("SELECT count(*) FROM json_each('[0]')").fetchone()
    except sqlite3.OperationalError:
        return False
    finally:
        probe.close()
    return True


class _Texts:
    """The plant-form text of a frame's time, by row, made when a message needs one."""

    def __init__(self, index: pd.DatetimeIndex):
        self._index = index

    def __getitem__(self, row: int) -> str:
        return plant_time.format(self._index[row])


class _StatusTexts:
    """A frame's status, by row, as its text (``str`` of the value)."""

    def __init__(self, column: pd.Series):
        self._column = column

    def __getitem__(self, row: int) -> str:
        return str(self._column.iloc[row])


def _points_of(frame: pd.DataFrame) -> list:
    columns = [str(c) for c in frame.columns]
    points = [c[len("flag:"):] for c in columns if c.startswith("flag:")]
    if columns != result_columns(points):
        raise InputError(
            "the frame's columns are not those of score_window: expected "
            f"{result_columns(points)}, got {columns}"
        )
    return points


def _frame_estimates(frame: pd.DataFrame, points: list, times: list, statuses, codes: np.ndarray):
    """The estimates a scored frame carries (``attrs["estimates"]``, as
    score_window leaves them: a row per partial sample, a column per point)
    as a rows x points array aligned with the frame, NaN where measured; None
    when no row of the frame has any, the usual window. `codes` are the
    rows' status codes, `statuses` their texts by row (for a message)."""
    estimates = frame.attrs.get("estimates")
    if estimates is None or len(estimates) == 0:
        return None
    if not isinstance(estimates, pd.DataFrame):
        raise InputError(f"the frame's estimates are a {type(estimates).__name__}, not score_window's DataFrame")
    unknown = [str(c) for c in estimates.columns if str(c) not in points]
    if unknown:
        raise InputError(f"the frame's estimates name {unknown[0]!r}, which is not a point of the frame")
    try:
        aligned = estimates.reindex(index=frame.index, columns=points).to_numpy(dtype=float)
    except (TypeError, ValueError) as exc:
        raise InputError(f"the frame's estimates are not numbers by sample time: {exc}") from None
    aligned = _finite_or_nan(aligned)
    has = np.isfinite(aligned).any(axis=1)
    if not has.any():
        return None
    wrong = np.flatnonzero(has & (codes != _STATUSES.index("partial")))
    if wrong.size:
        row = int(wrong[0])
        raise InputError(f"the frame has estimates at {times[row]}, a sample of status {statuses[row]!r}; "
                         "only a 'partial' sample has points estimated")
    return aligned


def _estimate_cells(block: np.ndarray) -> list:
    """Per row a blob of its estimates, or None for a row without any."""
    width = block.shape[1] * _CONTRIBUTION_TYPE.itemsize
    data = block.astype(_CONTRIBUTION_TYPE).tobytes()
    return [data[i * width:(i + 1) * width] if has else None
            for i, has in enumerate(np.isfinite(block).any(axis=1).tolist())]


def _frame(points: list, rows: list) -> pd.DataFrame:
    if not rows:
        return empty_result(points)
    if len(rows[0]) == 3:
        return _packed_frame(points, rows)
    times, t2, q, phi, limits, alarms, statuses, flags, contribs, estimates = zip(*rows)
    index = pd.DatetimeIndex(pd.to_datetime(list(times), format="ISO8601"), name="time")
    numbers = {
        "T2": np.array(t2, dtype=float),  # NULL (None) becomes NaN
        "Q": np.array(q, dtype=float),
        "phi": np.array(phi, dtype=float),
        "limit": np.array(limits, dtype=float),
        "alarm": np.array(alarms, dtype=bool),
        "status": list(statuses),
    }
    count, width = len(rows), len(points)
    frame = result_frame(index, numbers, _decoded(flags, _FLAG_TYPE, count, width).astype(np.int64),
                         _decoded(contribs, _CONTRIBUTION_TYPE, count, width).astype(float), points)
    return _with_estimates(frame, points, index, estimates)


def _packed_frame(points: list, rows: list) -> pd.DataFrame:
    """The frame of layout 8 rows (time in microseconds, the row's blob, its estimates)."""
    times, bodies, estimates = zip(*rows)
    index = pd.DatetimeIndex(np.array(times, dtype="datetime64[us]"), name="time")
    kind = _body_type(len(points))
    joined = b"".join(bodies)
    if len(joined) != len(rows) * kind.itemsize:
        raise ResultsStoreError(f"stored rows hold {len(joined)} bytes where {len(rows)} rows of {len(points)} points "
                                f"hold {len(rows) * kind.itemsize}; the results store is damaged")
    body = np.frombuffer(joined, dtype=kind)
    codes = body["status"]
    if int(codes.max()) >= len(_STATUSES):
        raise ResultsStoreError(f"a stored row has status code {int(codes.max())}; the results store is damaged")
    values = body["numbers"].astype(float)
    numbers = {
        "T2": values[:, 0].copy(), "Q": values[:, 1].copy(), "phi": values[:, 2].copy(), "limit": values[:, 3].copy(),
        "alarm": body["alarm"].astype(bool),
        "status": list(np.array(_STATUSES, dtype=object)[codes]),
    }
    frame = result_frame(index, numbers, body["flags"].astype(np.int64).reshape(len(rows), len(points)),
                         body["contributions"].astype(float).reshape(len(rows), len(points)), points)
    return _with_estimates(frame, points, index, estimates)


def _with_estimates(frame: pd.DataFrame, points: list, index, estimates: tuple) -> pd.DataFrame:
    width = len(points)
    at = [row for row, cell in enumerate(estimates) if cell is not None]
    if at:
        # beside the frame, as score_window leaves them
        values = _decoded(tuple(estimates[row] for row in at), _CONTRIBUTION_TYPE, len(at), width).astype(float)
        frame.attrs["estimates"] = pd.DataFrame(values, index=index[at], columns=list(points))
    return frame


def _decoded(cells: tuple, dtype: np.dtype, count: int, width: int) -> np.ndarray:
    """One column of blobs (layout 3) or JSON arrays (rows a layout 2 file
    still holds) as a count x width array."""
    if all(type(cell) is bytes for cell in cells):
        joined = b"".join(cells)
        if len(joined) != count * width * dtype.itemsize:
            raise ResultsStoreError(f"stored rows hold {len(joined)} bytes where {count} rows of {width} points "
                                    f"hold {count * width * dtype.itemsize}; the results store is damaged")
        return np.frombuffer(joined, dtype=dtype).reshape(count, width)
    out = np.empty((count, width), dtype=dtype)
    for row, cell in enumerate(cells):
        if type(cell) is bytes:
            out[row] = np.frombuffer(cell, dtype=dtype)
        else:
            out[row] = [np.nan if v is None else v for v in json.loads(cell)]
    return out
