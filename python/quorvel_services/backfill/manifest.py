"""The manifest of a backfill: one row per window, done or failed.

It is an SQLite file, ``OUT/_manifest.sqlite``, written only by the process
that drives the backfill, after a worker has reported the window; SQLite's
journal keeps it whole across a kill or a power cut. A window is done when
its file was written (renamed into place and flushed) before the worker
reported; a rerun skips the windows that are done with the same cut and
whose file is still there, and redoes every other one, failed or never
reported. Because a window's file has a fixed name, redoing a window whose
file was written but not reported replaces that file: nothing is lost and
nothing is duplicated.

The lock file ``OUT/_backfill.lock`` (an flock held for the whole run) keeps
two backfills from writing to one directory at the same time.
"""

from __future__ import annotations

import datetime as _dt
import os
import sqlite3
from dataclasses import dataclass
from pathlib import Path
from typing import Iterable, Optional, Sequence, Union

from .dataset import window_path
from .jobs import Window, format_time, parse_time

from quorvel_services.errors import InputError
from quorvel_services.stores.exclusive_lock import ExclusiveLock, LockHeldError

__all__ = ["Manifest", "ManifestError", "Outcome"]

MANIFEST_NAME = "_manifest.sqlite"
LOCK_NAME = "_backfill.lock"

_SCHEMA = """
CREATE TABLE IF NOT EXISTS windows (
    model_id      TEXT NOT NULL,
    version       TEXT NOT NULL,
    start         TEXT NOT NULL,
    end           TEXT NOT NULL,
    interval      INTEGER NOT NULL,
    lead          INTEGER NOT NULL,
    status        TEXT NOT NULL CHECK (status IN ('done', 'failed')),
    rows          INTEGER NOT NULL,
    alarms        INTEGER NOT NULL,
    error         TEXT,
    warnings      TEXT,
    fetch_seconds REAL NOT NULL,
    score_seconds REAL NOT NULL,
    write_seconds REAL NOT NULL,
    updated       TEXT NOT NULL,
    PRIMARY KEY (model_id, version, start)
)
"""


class ManifestError(InputError):
    """The output directory cannot take this backfill; the message says why."""


@dataclass(frozen=True)
class Outcome:
    """What a worker reports for one window."""

    key: tuple[str, str, str]
    status: str  #: "done" or "failed"
    rows: int = 0
    alarms: int = 0  #: rows above the limit
    error: Optional[str] = None
    warnings: Optional[str] = None
    fetch_seconds: float = 0.0
    score_seconds: float = 0.0
    write_seconds: float = 0.0


class Manifest:
    """The open manifest of an output directory, its lock held until close."""

    def __init__(self, root: Union[str, os.PathLike]):
        self.root = Path(root)
        def held_by(pid):
            who = f" (pid {pid})" if pid is not None else ""
            return f"another backfill{who} is writing to {self.root}; wait for it or choose another --out"

        try:
            self.root.mkdir(parents=True, exist_ok=True)
            self._lock = ExclusiveLock(self.root / LOCK_NAME, held_by)
        except OSError as exc:
            raise ManifestError(f"cannot use the output directory {self.root}: {exc.strerror or exc}") from None
        except LockHeldError as exc:
            raise ManifestError(str(exc)) from None
        try:
            self._conn = sqlite3.connect(self.root / MANIFEST_NAME, isolation_level=None)
            self._conn.execute(_SCHEMA)
        except sqlite3.DatabaseError as exc:
            self._lock.close()
            raise ManifestError(f"{self.root / MANIFEST_NAME} is not a backfill manifest: {exc}") from None

    def close(self) -> None:
        self._conn.close()
        self._lock.close()

    def __enter__(self) -> "Manifest":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def _rows(self, model_id: str, version: str):
        return self._conn.execute(
            "SELECT start, end, interval, lead, status FROM windows WHERE model_id = ? AND version = ?",
            (model_id, version),
        ).fetchall()

    def pending(self, windows: Sequence[Window]) -> tuple[list[Window], int]:
        """(the windows still to do, the number already done) of a plan.

        Raises ManifestError when a stored window overlaps a planned one
        without being the same window: the directory holds a backfill cut
        differently (another start, --window or interval), and mixing the
        two would give some samples twice.
        """
        todo: list[Window] = []
        done = 0
        by_model: dict[tuple[str, str], list[Window]] = {}
        for window in windows:
            by_model.setdefault((window.model_id, window.version), []).append(window)
        for (model_id, version), planned in by_model.items():
            stored = {row[0]: row for row in self._rows(model_id, version)}
            self._check_overlaps(model_id, version, planned, stored.values())
            for window in planned:
                row = stored.get(format_time(window.start))
                same_cut = row is not None and row[1:4] == (format_time(window.end), window.interval, window.lead)
                if same_cut and row[4] == "done" and window_path(self.root, model_id, version, window.start).exists():
                    done += 1
                else:
                    todo.append(window)
        return todo, done

    def _check_overlaps(self, model_id: str, version: str, planned: Sequence[Window], stored: Iterable[tuple]) -> None:
        starts = {window.start for window in planned}
        spans = sorted((window.start, window.end) for window in planned)
        for start_text, end_text, _interval, _lead, status in stored:
            start, end = parse_time(start_text, "manifest"), parse_time(end_text, "manifest")
            if status != "done" or start in starts:
                continue
            # the planned windows are disjoint and sorted: binary search for the
            # last one starting at or before `end`
            low, high = 0, len(spans)
            while low < high:
                middle = (low + high) // 2
                if spans[middle][0] <= end:
                    low = middle + 1
                else:
                    high = middle
            if low and spans[low - 1][1] >= start:
                raise ManifestError(
                    f"{self.root} already holds model {model_id} version {version!r} from {start_text} to {end_text},"
                    " a window cut differently from this backfill's (another start, --window or interval);"
                    " rerun with the same job and --window, or write to another --out"
                )

    def record(self, outcomes: Iterable[tuple[Window, Outcome]]) -> None:
        """Store outcomes in one transaction (a later outcome of a window wins)."""
        now = _dt.datetime.now(_dt.timezone.utc).isoformat(timespec="seconds")
        rows = [
            (
                window.model_id,
                window.version,
                format_time(window.start),
                format_time(window.end),
                window.interval,
                window.lead,
                outcome.status,
                outcome.rows,
                outcome.alarms,
                outcome.error,
                outcome.warnings,
                outcome.fetch_seconds,
                outcome.score_seconds,
                outcome.write_seconds,
                now,
            )
            for window, outcome in outcomes
        ]
        with self._conn:
            self._conn.execute("BEGIN IMMEDIATE")
            self._conn.executemany("INSERT OR REPLACE INTO windows VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", rows)

    def failures(self, windows: Sequence[Window]) -> list[tuple[Window, str]]:
        """The failed windows of a plan with their error, in plan order."""
        errors = {}
        for model_id, version, start, error in self._conn.execute(
            "SELECT model_id, version, start, error FROM windows WHERE status = 'failed'"
        ):
            errors[(model_id, version, start)] = error
        return [(window, errors[window.key]) for window in windows if window.key in errors]
