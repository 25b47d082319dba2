"""The service's own tables in the results store: progress, gaps, alarms.

They sit in the same SQLite file as the scored results, beside the results
table, so one file holds everything a restart needs:

- ``service_progress``: per model and version, the last sample whose result
  is stored and the alarm rule's state after it. It is written after the
  results of a window, in one transaction with the alarm changes, so a
  service killed in between scores that window again (the results upsert is
  idempotent) and feeds the rule exactly once;
- ``service_gaps``: spans that could not be scored, with the reason; a gap
  is resolved when a later run scores the span;
- ``service_alarms``: alarms with their start, end, most flagged points and
  acknowledgement.
"""

from __future__ import annotations

import contextlib
import json
import os
import sqlite3
from datetime import datetime, timedelta
from pathlib import Path
from typing import Iterator, Optional, Sequence, Union

from morvain import sqlite_file

from quorvel_services import plant_time
from quorvel_services.errors import NotFoundError, QuorvelError

__all__ = ["AlreadyAcknowledged", "ServiceStore"]




class AlreadyAcknowledged(QuorvelError):
    def __init__(self, alarm: dict):
        super().__init__(f"alarm {alarm['id']} was acknowledged at {alarm['acknowledged_at']}")
        self.alarm = alarm


def _text(when: datetime) -> str:
    return plant_time.format(when)


def _alarm(row: sqlite3.Row) -> dict:
    return {
        "id": row["id"],
        "model_id": row["model_id"],
        "version": row["version"],
        "state": "closed" if row["closed"] else "open",
        "start": row["start"],
        "raised": row["raised"],
        "end": row["end_time"],
        "closed": row["closed"],
        "samples": row["samples"],
        "peak_phi": row["peak_phi"],
        "peak_time": row["peak_time"],
        "top_points": json.loads(row["top_points"]),
        "acknowledged": row["acknowledged_at"] is not None,
        "acknowledged_at": row["acknowledged_at"],
        "acknowledged_by": row["acknowledged_by"],
    }


def _gap(row: sqlite3.Row) -> dict:
    return {
        "id": row["id"],
        "model_id": row["model_id"],
        "version": row["version"],
        "start": row["start"],
        "end": row["end_time"],
        "reason": row["reason"],
        "first_seen": row["first_seen"],
        "last_seen": row["last_seen"],
        "attempts": row["attempts"],
        "resolved": row["resolved_at"] is not None,
        "resolved_at": row["resolved_at"],
    }


class ServiceStore:
    """The service tables in the SQLite file `path` (created when missing).

    Every method opens its own connection, so the scheduler thread and the
    web server's threads can use one instance.
    """

    def __init__(self, path: Union[str, os.PathLike]):
        self.path = Path(path)
        self.path.parent.mkdir(parents=True, exist_ok=True)
        # The service's tables are part of the results file's layout.
        from quorvel_services.stores.results_store import ResultsStore

        self._results = ResultsStore(self.path)
        self._results.create()

    def __repr__(self) -> str:
        return f"ServiceStore({str(self.path)!r})"

    @contextlib.contextmanager
    def _connect(self) -> Iterator[sqlite3.Connection]:
        """One transaction: committed on success, rolled back on error."""
        with self._results._connect(write=True) as conn, sqlite_file.transaction(conn):
            conn.row_factory = sqlite3.Row
            yield conn

    # ---------------------------------------------------------------- progress

    def progress(self, model_id: str, version: str) -> Optional[tuple]:
        """(last stored sample time, alarm rule state, open alarm id), or None."""
        with self._connect() as conn:
            row = conn.execute(
                "SELECT covered_until, alarm_state, alarm_id FROM service_progress WHERE model_id = ? AND version = ?",
                (model_id, version),
            ).fetchone()
        if row is None:
            return None
        return plant_time.parse(row[0], "stored alarm time"), json.loads(row[1]), row[2]

    def record_scored(
        self,
        model_id: str,
        version: str,
        covered_until: datetime,
        alarm_state: dict,
        events: Sequence,
        alarm_id: Optional[int],
        resolved_at: datetime,
        interval_s: int,
    ) -> Optional[int]:
        """After the results up to `covered_until` are stored: the progress,
        the alarm events and the gaps this closes, in one transaction.
        Returns the id of the alarm left open, or None."""
        with self._connect() as conn:
            for event in events:
                summary = event.summary
                values = (
                    summary["end"],
                    summary["closed"],
                    summary["samples"],
                    summary["peak_phi"],
                    summary["peak_time"],
                    json.dumps(summary["top_points"]),
                )
                if event.kind == "opened":
                    alarm_id = conn.execute(
                        "INSERT INTO service_alarms (model_id, version, start, raised, end_time, closed, samples,"
                        " peak_phi, peak_time, top_points) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        (model_id, version, summary["start"], summary["raised"]) + values,
                    ).lastrowid
                else:
                    conn.execute(
                        "UPDATE service_alarms SET end_time = ?, closed = ?, samples = ?, peak_phi = ?, peak_time = ?,"
                        " top_points = ? WHERE id = ?",
                        values + (alarm_id,),
                    )
                if event.kind == "closed":
                    alarm_id = None
            conn.execute(
                "INSERT INTO service_progress (model_id, version, covered_until, alarm_state, alarm_id)"
                " VALUES (?, ?, ?, ?, ?) ON CONFLICT (model_id, version) DO UPDATE SET"
                " covered_until = excluded.covered_until, alarm_state = excluded.alarm_state,"
                " alarm_id = excluded.alarm_id",
                (model_id, version, _text(covered_until), json.dumps(alarm_state), alarm_id),
            )
            self._resolve_gaps(conn, model_id, version, covered_until, resolved_at, interval_s)
        return alarm_id

    # -------------------------------------------------------------------- gaps

    def record_gap(
        self, model_id: str, version: str, start: datetime, end: datetime, reason: str, seen: datetime
    ) -> None:
        """A span that could not be scored. A span that fails again from the
        same start extends its gap, with the newest reason, instead of adding
        one per attempt."""
        with self._connect() as conn:
            row = conn.execute(
                "SELECT id FROM service_gaps WHERE model_id = ? AND version = ? AND start = ?"
                " AND resolved_at IS NULL AND reason NOT LIKE 'skipped:%'",
                (model_id, version, _text(start)),
            ).fetchone()
            if row is not None:
                conn.execute(
                    "UPDATE service_gaps SET end_time = MAX(end_time, ?), reason = ?, last_seen = ?,"
                    " attempts = attempts + 1 WHERE id = ?",
                    (_text(end), reason, _text(seen), row[0]),
                )
            else:
                conn.execute(
                    "INSERT INTO service_gaps (model_id, version, start, end_time, reason, first_seen, last_seen,"
                    " attempts) VALUES (?, ?, ?, ?, ?, ?, ?, 1)",
                    (model_id, version, _text(start), _text(end), reason, _text(seen), _text(seen)),
                )

    def record_skipped(
        self, model_id: str, version: str, start: datetime, end: datetime, reason: str, seen: datetime
    ) -> None:
        """A span given up for good (beyond the catch-up bound): a gap that
        stays, and whatever unresolved gaps it covers are closed by it."""
        with self._connect() as conn:
            conn.execute(
                "UPDATE service_gaps SET resolved_at = ? WHERE model_id = ? AND version = ? AND resolved_at IS NULL"
                " AND end_time <= ?",
                (_text(seen), model_id, version, _text(end)),
            )
            conn.execute(
                "INSERT INTO service_gaps (model_id, version, start, end_time, reason, first_seen, last_seen,"
                " attempts) VALUES (?, ?, ?, ?, ?, ?, ?, 1)",
                (model_id, version, _text(start), _text(end), reason, _text(seen), _text(seen)),
            )

    @staticmethod
    def _resolve_gaps(conn, model_id, version, covered_until: datetime, when: datetime, interval_s: int) -> None:
        covered = _text(covered_until)
        conn.execute(
            "UPDATE service_gaps SET resolved_at = ? WHERE model_id = ? AND version = ? AND resolved_at IS NULL"
            " AND end_time <= ? AND reason NOT LIKE 'skipped:%'",
            (_text(when), model_id, version, covered),
        )
        # a gap scored in part keeps only the part still missing
        conn.execute(
            "UPDATE service_gaps SET start = ? WHERE model_id = ? AND version = ? AND resolved_at IS NULL"
            " AND start <= ? AND end_time > ? AND reason NOT LIKE 'skipped:%'",
            (_text(covered_until + timedelta(seconds=interval_s)), model_id, version, covered, covered),
        )

    def gaps(self, model_id: Optional[str] = None, *, unresolved_only: bool = False, limit: int = 200) -> list:
        where, args = [], []
        if model_id is not None:
            where.append("model_id = ?")
            args.append(model_id)
        if unresolved_only:
            where.append("resolved_at IS NULL")
        sql = "SELECT * FROM service_gaps" + (" WHERE " + " AND ".join(where) if where else "")
        with self._connect() as conn:
            rows = conn.execute(sql + " ORDER BY last_seen DESC, id DESC LIMIT ?", (*args, limit)).fetchall()
        return [_gap(row) for row in rows]

    # ------------------------------------------------------------------ alarms

    def alarms(
        self,
        model_id: Optional[str] = None,
        *,
        state: Optional[str] = None,
        start: Optional[str] = None,
        end: Optional[str] = None,
        limit: int = 500,
    ) -> list:
        """Alarms, newest first; `state` "open" or "closed"; `start`/`end`
        keep the alarms that overlap that span."""
        where, args = [], []
        if model_id is not None:
            where.append("model_id = ?")
            args.append(model_id)
        if state == "open":
            where.append("closed IS NULL")
        elif state == "closed":
            where.append("closed IS NOT NULL")
        if end is not None:
            where.append("start <= ?")
            args.append(end)
        if start is not None:
            where.append("(closed IS NULL OR closed >= ?)")
            args.append(start)
        sql = "SELECT * FROM service_alarms" + (" WHERE " + " AND ".join(where) if where else "")
        with self._connect() as conn:
            rows = conn.execute(sql + " ORDER BY start DESC, id DESC LIMIT ?", (*args, limit)).fetchall()
        return [_alarm(row) for row in rows]

    def alarm(self, alarm_id: int) -> dict:
        with self._connect() as conn:
            row = conn.execute("SELECT * FROM service_alarms WHERE id = ?", (alarm_id,)).fetchone()
        if row is None:
            raise NotFoundError(f"no alarm {alarm_id}")
        return _alarm(row)

    def acknowledge(self, alarm_id: int, by: str, when: datetime) -> dict:
        """Marks the alarm acknowledged; LookupError when there is no such
        alarm, AlreadyAcknowledged when someone was first."""
        with self._connect() as conn:
            changed = conn.execute(
                "UPDATE service_alarms SET acknowledged_at = ?, acknowledged_by = ? WHERE id = ?"
                " AND acknowledged_at IS NULL",
                (_text(when), by, alarm_id),
            ).rowcount
            row = conn.execute("SELECT * FROM service_alarms WHERE id = ?", (alarm_id,)).fetchone()
        if row is None:
            raise NotFoundError(f"no alarm {alarm_id}")
        if not changed:
            raise AlreadyAcknowledged(_alarm(row))
        return _alarm(row)
