"""The service's own tables in the results store: progress, gaps, alarms.

They sit in the same SQLite file as the scored results, beside the results
table, so one file holds everything a restart needs:

- ``service_progress``: per model and version, the last sample whose result
  is stored and the alarm rule's state after it (with, under the key
  "filter", the state of the model's filter, for a model that has one). It is written with the
  results of a window, in one transaction with them and the alarm changes, so a
  service killed anywhere in it scores that window again and feeds the rule
  exactly once;
- ``service_gaps``: spans that could not be scored, with the reason; a gap
  is resolved when a later run scores the span. The same table keeps two
  other kinds of entry, told by the start of their reason: a fault of the
  clock ("clock: ..."), open while it lasts, and a marker where a model's
  results start a new series ("new series: ...", a model replaced under
  its version), recorded resolved;
- ``service_alarms``: alarms with their start, end, most flagged points,
  dominant point and its changes (the alarm's events), and acknowledgement;
- ``service_quality`` and ``service_stale``: per model and version, the
  stale-data tracker's state after the progress (written in the progress's
  transaction, like the alarm rule's state), and the spans of samples over
  which a point held one value (service.stale), which mark those samples
  as stale in the results the API serves (part of layout 6).
"""

from __future__ import annotations

import contextlib
import json
import os
import sqlite3
from datetime import datetime
from pathlib import Path
from typing import Iterator, Optional, Sequence, Union

from morvain import sqlite_file

from quorvel_services import plant_time
from quorvel_services.errors import NotFoundError, QuorvelError

__all__ = ["CLOCK", "NEW_SERIES", "SKIPPED", "AlreadyAcknowledged", "ServiceStore"]

#: Seconds a write from a web request (an acknowledgement) waits for the
#: scheduler's or another process's write lock before the store's error.
REQUEST_BUSY_S = 2.0

#: The starts of the reasons that make an entry of service_gaps other than
#: a plain gap: given up for good, a fault of the clock, a new series.
SKIPPED, CLOCK, NEW_SERIES = "skipped:", "clock:", "new series:"

# a clock fault is not a span waiting to be scored: scoring never resolves it
_NOT_CLOCK = f"reason NOT LIKE '{CLOCK}%'"


def _insert_gap(conn, model_id, version, start: datetime, end: datetime, reason: str, seen: datetime,
                resolved: bool = False) -> None:
    """A new entry of service_gaps, first seen at `seen` (and resolved then, for a marker)."""
    conn.execute(
        "INSERT INTO service_gaps (model_id, version, start, end_time, reason, first_seen, last_seen,"
        " attempts, resolved_at) VALUES (?, ?, ?, ?, ?, ?, ?, 1, ?)",
        (model_id, version, _text(start), _text(end), reason, _text(seen), _text(seen),
         _text(seen) if resolved else None),
    )


def _extend_or_insert_gap(conn, row, model_id, version, start: datetime, end: datetime, reason: str,
                          seen: datetime, *, keep_later_end: bool) -> None:
    """The open entry `row` (its id, or None) extended to `end` with the
    newest reason, one attempt more; without one, a new entry. A gap keeps
    the later of its end and `end` (a retry may cover less than the gap);
    a fault ends where its newest run ended."""
    if row is None:
        _insert_gap(conn, model_id, version, start, end, reason, seen)
        return
    end_value = "MAX(end_time, ?)" if keep_later_end else "?"
    conn.execute(
        f"UPDATE service_gaps SET end_time = {end_value}, reason = ?, last_seen = ?, attempts = attempts + 1"
        " WHERE id = ?",
        (_text(end), reason, _text(seen), row[0]),
    )


def _kind(reason: str) -> str:
    for prefix, kind in ((SKIPPED, "skipped"), (CLOCK, "clock"), (NEW_SERIES, "new series")):
        if reason.startswith(prefix):
            return kind
    return "gap"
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
        "acknowledged_comment": row["acknowledged_comment"],
        **_evolution(row),
    }


def _evolution(row: sqlite3.Row) -> dict:
    """The alarm's dominant point and its events (its point's changes); an
    alarm stored before they were kept has none."""
    stored = row["events"] if "events" in row.keys() and row["events"] is not None else None
    stored = json.loads(stored) if stored is not None else {}
    return {"point": stored.get("point"), "events": stored.get("events", [])}


def _gap(row: sqlite3.Row) -> dict:
    return {
        "id": row["id"],
        "model_id": row["model_id"],
        "version": row["version"],
        "start": row["start"],
        "end": row["end_time"],
        "reason": row["reason"],
        "kind": _kind(row["reason"]),
        "first_seen": row["first_seen"],
        "last_seen": row["last_seen"],
        "attempts": row["attempts"],
        "resolved": row["resolved_at"] is not None,
        "resolved_at": row["resolved_at"],
        # a gap keeps its whole span until it is resolved; one scored in part
        # says up to where (the samples after it are still missing)
        "scored_until": _scored_until(row),
    }


def _scored_until(row: sqlite3.Row) -> Optional[str]:
    covered = row["covered"] if "covered" in row.keys() else None
    if row["resolved_at"] is not None or covered is None or not row["start"] <= covered < row["end_time"]:
        return None
    return covered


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
        # a file that is damaged or cannot be written is refused now, with
        # its reason, rather than failing every period
        self._results.check(write=True)

    def __repr__(self) -> str:
        return f"ServiceStore({str(self.path)!r})"

    @contextlib.contextmanager
    def _connect(self, busy_s: Optional[float] = None) -> Iterator[sqlite3.Connection]:
        """One transaction: committed on success, rolled back on error;
        `busy_s` bounds the wait for another writer's lock (a web request's)."""
        with self._results._connect(write=True, busy_s=busy_s) as conn, sqlite_file.transaction(conn):
            conn.row_factory = sqlite3.Row
            yield conn

    @contextlib.contextmanager
    def _read(self) -> Iterator[sqlite3.Connection]:
        """A read-only connection, in one snapshot: it takes no write lock, so
        it waits for no writer, and a file that cannot be written reads."""
        with self._results._connect(write=False) as conn:
            if conn is None:
                from quorvel_services.stores.results_store import ResultsStoreError

                raise ResultsStoreError(f"the results store {self.path} is gone or empty")
            conn.row_factory = sqlite3.Row
            conn.execute("BEGIN")
            try:
                yield conn
            finally:
                conn.execute("COMMIT")

    # ---------------------------------------------------------------- progress

    def progress(self, model_id: str, version: str) -> Optional[tuple]:
        """(last stored sample time, alarm rule state, open alarm id), or None."""
        with self._read() as conn:
            row = conn.execute(
                "SELECT covered_until, alarm_state, alarm_id FROM service_progress WHERE model_id = ? AND version = ?",
                (model_id, version),
            ).fetchone()
        if row is None:
            return None
        return plant_time.parse(row[0], "stored alarm time"), json.loads(row[1]), row[2]

    def progress_after(self, model_id: str, version: Optional[str], when: datetime) -> Optional[str]:
        """The furthest progress of the model (of `version`, or of any) beyond
        `when`, as text, or None."""
        sql = "SELECT max(covered_until) FROM service_progress WHERE model_id = ? AND covered_until > ?"
        args = [model_id, _text(when)]
        if version is not None:
            sql += " AND version = ?"
            args.append(version)
        with self._read() as conn:
            return conn.execute(sql, args).fetchone()[0]

    def furthest_progress(self, model_id: str) -> Optional[tuple]:
        """(version, last stored sample time, alarm rule state, open alarm id)
        of the model's version whose progress reaches furthest, or None: where
        an adaptive model's new version takes over from the versions before."""
        with self._read() as conn:
            row = conn.execute(
                "SELECT version, covered_until, alarm_state, alarm_id FROM service_progress WHERE model_id = ?"
                " ORDER BY covered_until DESC LIMIT 1",
                (model_id,),
            ).fetchone()
        if row is None:
            return None
        return row[0], plant_time.parse(row[1], "stored alarm time"), json.loads(row[2]), row[3]

    def quality_state(self, model_id: str, version: str) -> Optional[dict]:
        """The stale-data tracker's state after the progress, or None."""
        with self._read() as conn:
            row = conn.execute(
                "SELECT state FROM service_quality WHERE model_id = ? AND version = ?", (model_id, version)
            ).fetchone()
        return None if row is None else json.loads(row[0])

    def stale_spans(self, model_id: str, version: str, start: Optional[str] = None, end: Optional[str] = None,
                    limit: int = 1000) -> list:
        """The stale spans of a model version that overlap start .. end, in time order."""
        where, args = ["model_id = ?", "version = ?"], [model_id, version]
        if start is not None:
            where.append("end_time >= ?")
            args.append(start)
        if end is not None:
            where.append("start <= ?")
            args.append(end)
        with self._read() as conn:
            rows = conn.execute(
                "SELECT point, start, end_time, value, samples, closed FROM service_stale WHERE "
                + " AND ".join(where) + " ORDER BY start, point LIMIT ?",
                (*args, limit),
            ).fetchall()
        return [{"point": r["point"], "start": r["start"], "end": r["end_time"], "value": r["value"],
                 "samples": r["samples"], "closed": r["closed"]} for r in rows]

    @staticmethod
    def _record_quality(conn, model_id: str, version: str, quality: tuple, seen: datetime) -> None:
        state, spans = quality
        conn.execute(
            "INSERT INTO service_quality (model_id, version, state) VALUES (?, ?, ?)"
            " ON CONFLICT (model_id, version) DO UPDATE SET state = excluded.state",
            (model_id, version, json.dumps(state)),
        )
        for span in spans:
            conn.execute(
                "INSERT INTO service_stale (model_id, version, point, start, end_time, value, samples, closed,"
                " first_seen, last_seen) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (model_id, version, point,"
                " start) DO UPDATE SET end_time = excluded.end_time, samples = excluded.samples,"
                " closed = excluded.closed, last_seen = excluded.last_seen",
                (model_id, version, span.point, span.start, span.end, span.value, span.samples, span.closed,
                 _text(seen), _text(seen)),
            )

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
        scored_until: Optional[datetime] = None,
        quality: Optional[tuple] = None,
        results=None,
        clear: Optional[str] = None,
    ) -> Optional[int]:
        """The results of a window (`results`, the PreparedRows of the results
        store, when given), the progress up to `covered_until`, the alarm
        events and the gaps this closes, in one transaction: a run killed
        anywhere in it leaves none of them, and the window is scored again.
        Returns the id of the alarm left open, or None.

        `scored_until` earlier than `covered_until`: samples scored behind
        the progress, which stays (the samples missing under progress that
        was ahead of the clock); the gaps they fill, given up ones too, are
        closed up to there. `quality`: (the stale-data tracker's state, the
        StaleSpans the samples started, extended or ended). `clear`: a kind
        of fault (such as CLOCK) whose open entries this run resolves."""
        with self._connect() as conn:
            if results is not None:
                results.write(conn)
            for event in events:
                summary = event.summary
                values = (
                    summary["end"],
                    summary["closed"],
                    summary["samples"],
                    summary["peak_phi"],
                    summary["peak_time"],
                    json.dumps(summary["top_points"]),
                    json.dumps({"point": summary.get("point"), "events": summary.get("events", [])}),
                )
                if event.kind == "opened":
                    alarm_id = conn.execute(
                        "INSERT INTO service_alarms (model_id, version, start, raised, end_time, closed, samples,"
                        " peak_phi, peak_time, top_points, events) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        (model_id, version, summary["start"], summary["raised"]) + values,
                    ).lastrowid
                else:
                    conn.execute(
                        "UPDATE service_alarms SET end_time = ?, closed = ?, samples = ?, peak_phi = ?, peak_time = ?,"
                        " top_points = ?, events = ? WHERE id = ?",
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
            if quality is not None:
                self._record_quality(conn, model_id, version, quality, resolved_at)
            if scored_until is None:
                self._resolve_gaps(conn, model_id, version, covered_until, resolved_at, interval_s)
            else:
                self._resolve_gaps(conn, model_id, version, scored_until, resolved_at, interval_s, skipped_too=True)
            if clear is not None:
                self._clear_faults(conn, model_id, version, clear, resolved_at)
        return alarm_id

    # -------------------------------------------------------------------- gaps

    def record_gap(
        self, model_id: str, version: str, start: datetime, end: datetime, reason: str, seen: datetime
    ) -> None:
        """A span that could not be scored. A span that fails again from a
        start within an open gap (its start, or where a run scored it up
        to) extends that gap, with the newest reason, instead of adding one
        per attempt."""
        with self._connect() as conn:
            row = conn.execute(
                "SELECT id FROM service_gaps WHERE model_id = ? AND version = ? AND start <= ? AND end_time >= ?"
                f" AND resolved_at IS NULL AND reason NOT LIKE 'skipped:%' AND {_NOT_CLOCK} ORDER BY id DESC LIMIT 1",
                (model_id, version, _text(start), _text(start)),
            ).fetchone()
            _extend_or_insert_gap(conn, row, model_id, version, start, end, reason, seen, keep_later_end=True)

    def record_skipped(
        self, model_id: str, version: str, start: datetime, end: datetime, reason: str, seen: datetime
    ) -> None:
        """A span given up for good (beyond the catch-up bound): a gap that
        stays, and whatever unresolved gaps it covers are closed by it."""
        with self._connect() as conn:
            conn.execute(
                "UPDATE service_gaps SET resolved_at = ? WHERE model_id = ? AND version = ? AND resolved_at IS NULL"
                f" AND end_time <= ? AND {_NOT_CLOCK}",
                (_text(seen), model_id, version, _text(end)),
            )
            _insert_gap(conn, model_id, version, start, end, reason, seen)

    @staticmethod
    def _resolve_gaps(conn, model_id, version, covered_until: datetime, when: datetime, interval_s: int,
                      skipped_too: bool = False) -> None:
        covered = _text(covered_until)
        kinds = _NOT_CLOCK if skipped_too else f"reason NOT LIKE 'skipped:%' AND {_NOT_CLOCK}"
        conn.execute(
            "UPDATE service_gaps SET resolved_at = ? WHERE model_id = ? AND version = ? AND resolved_at IS NULL"
            f" AND end_time <= ? AND {kinds}",
            (_text(when), model_id, version, covered),
        )
        # a gap scored in part keeps its whole span (gaps() says how far it
        # is scored), so that once resolved it still tells what was missing

    def record_fault(
        self, model_id: str, version: str, start: datetime, end: datetime, reason: str, seen: datetime
    ) -> None:
        """A fault that lasts (its kind the start of `reason`, such as CLOCK):
        while one of its kind is open, it is extended, with the newest reason,
        instead of adding one per run."""
        kind = reason.split(":", 1)[0] + ":"
        with self._connect() as conn:
            row = conn.execute(
                "SELECT id FROM service_gaps WHERE model_id = ? AND version = ? AND resolved_at IS NULL"
                " AND substr(reason, 1, ?) = ? ORDER BY id DESC LIMIT 1",
                (model_id, version, len(kind), kind),
            ).fetchone()
            _extend_or_insert_gap(conn, row, model_id, version, start, end, reason, seen, keep_later_end=False)

    def clear_faults(self, model_id: str, version: str, kind: str, when: datetime) -> int:
        """The open faults of `kind` (such as CLOCK) marked resolved; how many."""
        with self._connect() as conn:
            return self._clear_faults(conn, model_id, version, kind, when)

    @staticmethod
    def _clear_faults(conn, model_id: str, version: str, kind: str, when: datetime) -> int:
        return conn.execute(
            "UPDATE service_gaps SET resolved_at = ? WHERE model_id = ? AND version = ? AND resolved_at IS NULL"
            " AND substr(reason, 1, ?) = ?",
            (_text(when), model_id, version, len(kind), kind),
        ).rowcount

    def close_skipped_seen_after(self, model_id: str, version: str, after: datetime, when: datetime) -> int:
        """The open given-up spans recorded at a time after `after` (under a
        clock that was ahead) marked resolved; how many."""
        with self._connect() as conn:
            return conn.execute(
                "UPDATE service_gaps SET resolved_at = ? WHERE model_id = ? AND version = ? AND resolved_at IS NULL"
                " AND substr(reason, 1, ?) = ? AND first_seen > ?",
                (_text(when), model_id, version, len(SKIPPED), SKIPPED, _text(after)),
            ).rowcount

    def record_marker(self, model_id: str, version: str, at: datetime, reason: str, seen: datetime) -> None:
        """A mark at the sample `at` (a reason starting NEW_SERIES), kept as
        an entry that is resolved from the start: nothing is missing there."""
        with self._connect() as conn:
            _insert_gap(conn, model_id, version, at, at, reason, seen, resolved=True)

    def markers(self, model_id: str, version: str, start: Optional[str] = None, end: Optional[str] = None,
                limit: int = 200) -> list:
        """The new-series marks of a model version within start .. end, in time order."""
        where, args = ["model_id = ?", "version = ?", "substr(reason, 1, ?) = ?"], [model_id, version,
                                                                                 len(NEW_SERIES), NEW_SERIES]
        if start is not None:
            where.append("start >= ?")
            args.append(start)
        if end is not None:
            where.append("start <= ?")
            args.append(end)
        with self._read() as conn:
            rows = conn.execute(
                "SELECT start, reason FROM service_gaps WHERE " + " AND ".join(where) + " ORDER BY start, id LIMIT ?",
                (*args, limit),
            ).fetchall()
        return [{"time": row["start"], "reason": row["reason"]} for row in rows]

    def open_faults(self, model_id: str) -> int:
        """How many faults of the model are open: unresolved gaps and clock
        faults. A span given up beyond the catch-up bound ("skipped") is no
        fault waiting for anything: it stays listed, but is not counted."""
        with self._read() as conn:
            (count,) = conn.execute(
                "SELECT COUNT(*) FROM service_gaps WHERE model_id = ? AND resolved_at IS NULL"
                " AND substr(reason, 1, ?) != ?",
                (model_id, len(SKIPPED), SKIPPED),
            ).fetchone()
        return count

    def gaps(self, model_id: Optional[str] = None, *, unresolved_only: bool = False, limit: int = 200) -> list:
        where, args = [], []
        if model_id is not None:
            where.append("model_id = ?")
            args.append(model_id)
        if unresolved_only:
            where.append("resolved_at IS NULL")
        sql = ("SELECT *, (SELECT covered_until FROM service_progress AS p WHERE p.model_id = service_gaps.model_id"
               " AND p.version = service_gaps.version) AS covered FROM service_gaps"
               + (" WHERE " + " AND ".join(where) if where else ""))
        with self._read() as conn:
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
        with self._read() as conn:
            rows = conn.execute(sql + " ORDER BY start DESC, id DESC LIMIT ?", (*args, limit)).fetchall()
        return [_alarm(row) for row in rows]

    def alarm(self, alarm_id: int) -> dict:
        with self._read() as conn:
            row = conn.execute("SELECT * FROM service_alarms WHERE id = ?", (alarm_id,)).fetchone()
        if row is None:
            raise NotFoundError(f"no alarm {alarm_id}")
        return _alarm(row)

    def acknowledge(self, alarm_id: int, by: str, when: datetime, comment: Optional[str] = None) -> dict:
        """Marks the alarm acknowledged by `by`, with the operator's
        `comment` if any; LookupError when there is no such alarm,
        AlreadyAcknowledged when someone was first."""
        with self._connect(busy_s=REQUEST_BUSY_S) as conn:
            changed = conn.execute(
                "UPDATE service_alarms SET acknowledged_at = ?, acknowledged_by = ?, acknowledged_comment = ?"
                " WHERE id = ? AND acknowledged_at IS NULL",
                (_text(when), by, comment, alarm_id),
            ).rowcount
            row = conn.execute("SELECT * FROM service_alarms WHERE id = ?", (alarm_id,)).fetchone()
        if row is None:
            raise NotFoundError(f"no alarm {alarm_id}")
        if not changed:
            raise AlreadyAcknowledged(_alarm(row))
        return _alarm(row)
