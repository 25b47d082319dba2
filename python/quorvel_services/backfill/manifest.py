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
from dataclasses import dataclass
from pathlib import Path
from typing import Iterable, Iterator, Optional, Union

from .dataset import partition_dir, window_name
from .jobs import Cut, Window, format_time, parse_time

from morvain import sqlite_file
from quorvel_services.errors import InputError
from quorvel_services.stores.exclusive_lock import ExclusiveLock, LockHeldError

__all__ = ["Manifest", "ManifestError", "Outcome"]

MANIFEST_NAME = "_manifest.sqlite"
LOCK_NAME = "_backfill.lock"

_SCHEMA = """
CREATE TABLE windows (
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


def _layout() -> sqlite_file.Layout:
    return sqlite_file.Layout(
        name="backfill manifest",
        version=1,
        schema=_SCHEMA,
        tables=frozenset({"windows"}),
        error=ManifestError,
        # manifests written before the layout had a number hold the same table
        upgrades={0: _SCHEMA.replace("CREATE TABLE", "CREATE TABLE IF NOT EXISTS")},
    )


def _stored_time(text: str) -> _dt.datetime:
    # the manifest's own texts, written by format_time: the quick parser is
    # enough, and a text it cannot read is a manifest damaged by hand
    try:
        return _dt.datetime.fromisoformat(text)
    except (TypeError, ValueError):
        return parse_time(text, "manifest")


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
            self._conn = sqlite_file.connect(self.root / MANIFEST_NAME, _layout())
        except BaseException:
            self._lock.close()
            raise

    def close(self) -> None:
        self._conn.close()
        self._lock.close()

    def __enter__(self) -> "Manifest":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def _stored(self, cut: Cut, status: Optional[str] = None):
        """The stored windows of the cut's model version, by start, as a cursor
        (rows come one at a time, never the whole table at once)."""
        job = cut.job
        where = "" if status is None else " AND status = ?"
        return self._conn.execute(
            "SELECT start, end, interval, lead, status, error FROM windows WHERE model_id = ? AND version = ?"
            + where + " ORDER BY start",
            (job.model_id, job.version) + (() if status is None else (status,)),
        )

    def _is_done(self, window: Window, stored: Optional[tuple], folder: str) -> bool:
        """Whether the stored row is this very window, done, its file in `folder` (its partition)."""
        return (
            stored is not None
            and tuple(stored[:4]) == (format_time(window.start), format_time(window.end), window.interval, window.lead)
            and stored[4] == "done"
            and os.path.exists(os.path.join(folder, window_name(window.start)))
        )

    def _folder(self, cut: Cut) -> str:
        return str(partition_dir(self.root, cut.job.model_id, cut.job.version))

    def survey(self, cuts: Iterable[Cut]) -> tuple[int, int]:
        """(the windows of the plan already done, their samples).

        Reads the stored windows one at a time, so it needs no more memory
        for a million windows than for ten. Raises ManifestError when a
        stored window overlaps a planned one without being the same window:
        the directory holds a backfill cut differently (another start,
        --window or interval), and mixing the two would give some samples
        twice.
        """
        done = samples = 0
        for cut in cuts:
            job = cut.job
            folder = self._folder(cut)
            for row in self._stored(cut, "done"):
                start, end = _stored_time(row[0]), _stored_time(row[1])
                index = cut.index_at(start)
                if index is None:
                    if cut.overlaps(start, end):
                        raise ManifestError(
                            f"{self.root} already holds model {job.model_id} version {job.version!r} from {row[0]}"
                            f" to {row[1]}, a window cut differently from this backfill's (another start, --window"
                            " or interval); rerun with the same job and --window, or write to another --out"
                        )
                    continue
                window = cut[index]
                # a window stored at a planned start with another end is done again
                if self._is_done(window, row, folder):
                    done += 1
                    samples += window.samples
        return done, samples

    def pending(self, cuts: Iterable[Cut]) -> Iterator[Window]:
        """The windows of the plan still to do, in plan order, one at a time.

        Each window is looked up by its key as it is asked for, so the
        driver can record outcomes between two windows."""
        query = (
            "SELECT start, end, interval, lead, status FROM windows WHERE model_id = ? AND version = ? AND start = ?"
        )
        for cut in cuts:
            folder = self._folder(cut)
            for window in cut:
                stored = self._conn.execute(query, window.key).fetchone()
                if not self._is_done(window, stored, folder):
                    yield window

    def failures(self, cuts: Iterable[Cut], keep: int) -> tuple[list[tuple[Window, str]], int]:
        """(the first `keep` failed windows of the plan with their error, in
        plan order; the number of failed windows of the plan)."""
        kept: list[tuple[Window, str]] = []
        count = 0
        for cut in cuts:
            for row in self._stored(cut, "failed"):
                start = _stored_time(row[0])
                if not cut.is_window(start, _stored_time(row[1]), row[2], row[3]):
                    continue
                count += 1
                if len(kept) < keep:
                    kept.append((cut[cut.index_at(start)], row[5]))
        return kept, count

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
        with sqlite_file.transaction(self._conn):
            self._conn.executemany("INSERT OR REPLACE INTO windows VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", rows)
