"""The results store: scored samples of monitored models in one SQLite file.

One row per (model id, version, time). Writing a window again replaces its
rows instead of adding to them, so a rerun or an overlapping window neither
duplicates nor loses samples.

The file is ``path`` when given, else the setting ``QUORVEL_RESULTS`` (the
environment, or a key of the TOML file named by ``QUORVEL_CONFIG``; the
environment wins), else ``results.sqlite`` beside the morvain model store.

Layout: table ``model_points`` holds the base point names of every stored
(model id, version), in model order; table ``result`` holds the numbers of
each sample, the per-point flags and contributions as JSON arrays in that
order (a model's point list is fixed per version, and one row per sample
keeps a month of a 50-point model at a few thousand rows).
"""

from __future__ import annotations

import json
import math
from pathlib import Path

import numpy as np
import pandas as pd

import morvain.settings
from morvain import sqlite_file
from morvain.record import model_key, version_text

from quorvel_services.errors import InputError, NotFoundError, QuorvelError
from quorvel_services import plant_time
from quorvel_services.monitoring import empty_result, result_columns, result_frame

__all__ = ["RESULTS_SETTING", "ResultsStore", "ResultsStoreError", "default_results_path"]

RESULTS_SETTING = "QUORVEL_RESULTS"

# Bumped when the layout changes, so an old program refuses a newer file.
# Layout 2 holds the service's tables too (progress, gaps, alarms), which
# the service wrote into layout 1 files on its own.
_SCHEMA_VERSION = 2

_SCHEMA = """
CREATE TABLE IF NOT EXISTS model_points (
    model_id TEXT NOT NULL,
    version  TEXT NOT NULL,
    points   TEXT NOT NULL,
    written  INTEGER NOT NULL,
    PRIMARY KEY (model_id, version)
);
CREATE TABLE IF NOT EXISTS result (
    model_id      TEXT NOT NULL,
    version       TEXT NOT NULL,
    time          TEXT NOT NULL,
    t2            REAL,
    q             REAL,
    phi           REAL,
    limit_value   REAL NOT NULL,
    alarm         INTEGER NOT NULL,
    status        TEXT NOT NULL,
    flags         TEXT NOT NULL,
    contributions TEXT NOT NULL,
    PRIMARY KEY (model_id, version, time)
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

_NUMBERS = ("T2", "Q", "phi")


class ResultsStoreError(QuorvelError):
    """The results file cannot be used: unreadable, foreign or damaged."""


_LAYOUT = sqlite_file.Layout(
    name="results store",
    version=_SCHEMA_VERSION,
    schema=_SCHEMA + ";" + _SERVICE_SCHEMA,
    tables=frozenset({"model_points", "result", "service_progress", "service_gaps", "service_alarms"}),
    error=ResultsStoreError,
    upgrades={1: _SERVICE_SCHEMA},
)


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


def _number(value):
    value = float(value)
    return value if math.isfinite(value) else None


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

    def _connect(self, write: bool):
        """A connection to the file, or None when there is nothing to read."""
        return sqlite_file.open_file(self.path, _LAYOUT, write=write)

    def upsert(self, model_id, version, frame: pd.DataFrame) -> int:
        """Write the rows of a scored frame; returns how many were written.

        A row of the same (model id, version, time) is replaced, so writing a
        window twice leaves one row per sample. All rows are written in one
        transaction: a rejected frame leaves the store as it was.
        """
        key, version = model_key(model_id), version_text(version)
        if not isinstance(frame, pd.DataFrame):
            raise InputError(f"upsert takes the DataFrame of score_window, not {type(frame).__name__}")
        points = _points_of(frame)
        rows = []
        flag_columns = [f"flag:{p}" for p in points]
        contrib_columns = [f"contrib:{p}" for p in points]
        times = [_time_text(t) for t in frame.index]
        if len(set(times)) != len(times):
            raise InputError("the frame holds one time twice; a result is one row per time")
        flags = frame[flag_columns].to_numpy(dtype=np.int64) if points else np.zeros((len(frame), 0), np.int64)
        contribs = frame[contrib_columns].to_numpy(dtype=float) if points else np.zeros((len(frame), 0))
        numbers = frame[list(_NUMBERS) + ["limit"]].to_numpy(dtype=float)
        alarms = frame["alarm"].to_numpy(dtype=bool)
        statuses = frame["status"].astype(str).tolist()
        for status in set(statuses) - {"ok", "missing"}:
            raise InputError(f"status {status!r} is neither 'ok' nor 'missing'")
        for i, when in enumerate(times):
            T2, Q, phi, limit = (_number(v) for v in numbers[i])
            if limit is None:
                raise InputError(f"the limit at {when} is not a finite number")
            rows.append((
                key, version, when, T2, Q, phi, limit, int(alarms[i]), statuses[i],
                json.dumps(flags[i].tolist()),
                json.dumps([_number(v) for v in contribs[i]]),
            ))
        with self._connect(write=True) as conn, sqlite_file.transaction(conn):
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
                "INSERT INTO model_points (model_id, version, points, written) VALUES (?, ?, ?, ?)"
                " ON CONFLICT (model_id, version) DO UPDATE SET written = excluded.written",
                (key, version, json.dumps(points), written),
            )
            conn.executemany(
                "INSERT OR REPLACE INTO result (model_id, version, time, t2, q, phi, limit_value, alarm, status,"
                " flags, contributions) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                rows,
            )
        return len(rows)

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
                if version is None:
                    head = conn.execute(
                        "SELECT version, points FROM model_points WHERE model_id = ? ORDER BY written DESC LIMIT 1",
                        (key,),
                    ).fetchone()
                else:
                    head = conn.execute(
                        "SELECT version, points FROM model_points WHERE model_id = ? AND version = ?",
                        (key, version),
                    ).fetchone()
            if head is None:
                which = "no version" if version is None else f"version {version!r}"
                raise NotFoundError(f"the results store {self.path} holds no results of model {key}, {which}")
            version, points = head[0], json.loads(head[1])
            query = ("SELECT time, t2, q, phi, limit_value, alarm, status, flags, contributions FROM result"
                     " WHERE model_id = ? AND version = ?")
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


def _points_of(frame: pd.DataFrame) -> list:
    columns = [str(c) for c in frame.columns]
    points = [c[len("flag:"):] for c in columns if c.startswith("flag:")]
    if columns != result_columns(points):
        raise InputError(
            "the frame's columns are not those of score_window: expected "
            f"{result_columns(points)}, got {columns}"
        )
    return points


def _frame(points: list, rows: list) -> pd.DataFrame:
    if not rows:
        return empty_result(points)
    index = pd.DatetimeIndex(pd.to_datetime([r[0] for r in rows], format="ISO8601"), name="time")
    numbers = {
        "T2": [np.nan if r[1] is None else r[1] for r in rows],
        "Q": [np.nan if r[2] is None else r[2] for r in rows],
        "phi": [np.nan if r[3] is None else r[3] for r in rows],
        "limit": [r[4] for r in rows],
        "alarm": [bool(r[5]) for r in rows],
        "status": [r[6] for r in rows],
    }
    flags = np.array([json.loads(r[7]) for r in rows], dtype=np.int64).reshape(len(rows), len(points))
    contribs = np.array([[np.nan if v is None else v for v in json.loads(r[8])] for r in rows],
                        dtype=float).reshape(len(rows), len(points))
    return result_frame(index, numbers, flags, contribs, points)
