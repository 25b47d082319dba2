"""The scheduler: every period, each model is scored on the samples that came
in since its last stored result.

Samples sit on a grid of the model's interval (whole multiples of it since
1970-01-01, local plant time), so every run asks the historian for the same
ticks that the run before would have asked for, and a sample is scored once.
A run scores from the sample after the last stored one up to the newest
tick, in windows of the model's window length (a lagged model's window
starts its lag samples early, so nothing is lost at the seams). After
downtime that is the whole missed span, oldest first, as far back as the
catch-up bound allows; what lies beyond it is recorded as a gap that stays.

A run that fails (model missing, historian down, slow or answering garbage,
scoring or storing raising) records a gap with the reason and leaves the
progress where it was, so the next period retries from there. One model's
failure does not touch the others.
"""

from __future__ import annotations

import logging
import math
import threading
from dataclasses import dataclass, field
from datetime import datetime, timedelta
from pathlib import Path
from typing import Any, Optional

import morvain.settings

from quorvel_services.monitoring import monitored_model
from quorvel_services.monitoring import SpanError, score_span
from quorvel_services import plant_time
from quorvel_services.service.alarms import AlarmTracker
from quorvel_services.service.config import ModelConfig, ServiceConfig
from quorvel_services.service.faults import reason
from quorvel_services.service.service_store import ServiceStore

__all__ = ["Backend", "ModelStatus", "Scheduler", "grid_floor", "results_path"]

_EPOCH = datetime(1970, 1, 1)

_log = logging.getLogger("quorvel.service")


def _seconds(when: datetime) -> float:
    return (when - _EPOCH).total_seconds()


def grid_floor(when: datetime, step_s: int) -> datetime:
    """The last tick of a grid of `step_s` seconds at or before `when`."""
    return _EPOCH + timedelta(seconds=math.floor(_seconds(when) / step_s) * step_s)


def _grid_ceil(when: datetime, step_s: int) -> datetime:
    return _EPOCH + timedelta(seconds=math.ceil(_seconds(when) / step_s) * step_s)


def _text(when: datetime) -> str:
    return plant_time.format(when)


def results_path(config: ServiceConfig) -> Path:
    """The results store: the configured file, else the monitoring tools'
    default (the setting QUORVEL_RESULTS, else results.sqlite beside the
    morvain store)."""
    if config.results_store is not None:
        return config.results_store
    if config.models_store is not None and not morvain.settings.setting("QUORVEL_RESULTS"):
        return Path(config.models_store).parent / "results.sqlite"
    from quorvel_services.stores.results_store import default_results_path

    return default_results_path()


class Backend:
    """The monitoring API as the scheduler uses it: the morvain store, the
    historian through quorvel, the scoring and the results store."""

    def __init__(self, models_store: Optional[Path], results_store: Path):
        from quorvel_services.stores.results_store import ResultsStore

        self.models_store = models_store
        self.results = ResultsStore(results_store)

    def lookup(self, model_id: str, version: Optional[str]) -> tuple:
        """(version, description record); version None: the newest."""
        import morvain

        stored = morvain.show(model_id, version if version is not None else morvain.LATEST, path=self.models_store)
        return stored.version, stored.description

    def score(self, description: dict, start: datetime, end: datetime, interval_s: int):
        """The scored span from the historian (monitoring.ScoredSpan); SpanError if it cannot be."""
        return score_span(description, start, end, interval_s)

    def upsert(self, model_id: str, version: str, frame) -> None:
        self.results.upsert(model_id, version, frame)

    def read(self, model_id: str, version: Optional[str], start: Optional[str], end: Optional[str],
             limit: Optional[int] = None):
        """The stored results (at most `limit` rows), or None when nothing is stored yet."""
        try:
            return self.results.read(model_id, version=version, start=start, end=end, limit=limit)
        except LookupError:
            return None


@dataclass
class ModelStatus:
    """What the overview shows of one model; replaced whole after each run."""

    model_id: str
    version: Optional[str] = None
    state: str = "waiting"  # waiting, ok, fault
    points: list = field(default_factory=list)
    limits: dict = field(default_factory=dict)
    last_run: Optional[str] = None
    last_scored: Optional[str] = None
    next_run: Optional[str] = None
    last_error: Optional[str] = None
    last_note: Optional[str] = None  #: the newest warning of the scoring about the data
    scored_last_run: int = 0

    def as_json(self) -> dict:
        return dict(self.__dict__)


def _rows(frame, points: list) -> list:
    """Result rows as the alarm tracker reads them."""
    import pandas as pd

    flags = frame[[f"flag:{p}" for p in points]].to_numpy()
    contributions = frame[[f"contrib:{p}" for p in points]].to_numpy(dtype=float)
    return [
        {
            "time": _text(pd.Timestamp(when).to_pydatetime()),
            "phi": phi,
            "alarm": bool(alarm),
            "status": status,
            "flags": flags[k].tolist(),
            "contributions": contributions[k].tolist(),
        }
        for k, (when, phi, alarm, status) in enumerate(
            zip(frame.index, frame["phi"].to_numpy(dtype=float), frame["alarm"], frame["status"])
        )
    ]


def _log_alarm(model_id: str, event) -> None:
    summary = event.summary
    if event.kind == "opened":
        top = summary["top_points"]
        blamed = f", most flagged {top[0]['point']}" if top and top[0]["flagged"] else ""
        _log.info("model %s: alarm opened at %s, above the limit since %s%s", model_id, summary["raised"],
                  summary["start"], blamed)
    elif event.kind == "closed":
        _log.info("model %s: alarm of %s closed at %s", model_id, summary["start"], summary["closed"])


class Scheduler:
    def __init__(self, config: ServiceConfig, backend: Any, store: ServiceStore, clock: Any):
        self.config = config
        self.backend = backend
        self.store = store
        self.clock = clock
        self.stop = threading.Event()
        self.status = {m.model_id: ModelStatus(m.model_id, version=m.version) for m in config.models}
        self._next_due = {m.model_id: None for m in config.models}  # None: at once
        self._last_end = {}

    # ------------------------------------------------------------------ loop

    def loop(self, until: Optional[datetime] = None) -> None:
        """Run the models when due until `stop` is set (or the clock passes
        `until`, which is how tests drive a simulated day)."""
        while not self.stop.is_set():
            now = self.clock.now()
            if until is not None and now > until:
                return
            self.run_due(now)
            if self.stop.is_set():
                return  # run_due may have left models without a next run
            wait = (min(self._next_due.values()) - self.clock.now()).total_seconds()
            if self.clock.wait(self.stop, wait):
                return

    def run_due(self, now: datetime) -> None:
        for model in self.config.models:
            if self.stop.is_set():
                return
            due = self._next_due[model.model_id]
            if due is not None and due > now:
                continue
            try:
                self.run_model(model, now)
            except Exception as exc:  # the service goes on; the next period tries again
                _log.exception("model %s: run failed", model.model_id)
                self._fault(model, now, reason("service", exc))
            self._next_due[model.model_id] = grid_floor(now, model.period_s) + timedelta(seconds=model.period_s)
            self.status[model.model_id].next_run = _text(self._next_due[model.model_id])

    # ------------------------------------------------------------------ one run

    def run_model(self, model: ModelConfig, now: datetime) -> int:
        """Score `model` up to the newest tick at `now`; the samples stored."""
        step = timedelta(seconds=model.interval_s)
        end = grid_floor(now - timedelta(seconds=model.delay_s), model.interval_s)
        status = self.status[model.model_id]
        status.last_run = _text(now)

        try:
            version, description = self.backend.lookup(model.model_id, model.version)
            record = description["para"]["Model_info"]
            points = list(monitored_model(description).points)
        except Exception as exc:
            # without the model there is no progress to start from: the gap
            # starts after the last span this process scored, or where a new
            # model would start
            if model.model_id in self._last_end:
                first = self._last_end[model.model_id] + step
            elif model.start is not None:
                first = _grid_ceil(model.start, model.interval_s)
            else:
                first = end - (model.window_samples - 1) * step
            # later failures extend this gap instead of starting their own
            self._last_end.setdefault(model.model_id, first - step)
            if first <= end:
                self.store.record_gap(model.model_id, model.version or "", first, end, reason("model", exc), now)
            self._fault(model, now, reason("model", exc))
            return 0
        status.version, status.points = version, points
        status.limits = {
            "phi": record.get("Kesi_99"),
            "T2": record.get("T2CUL_99"),
            "Q": record.get("QCUL_99"),
        }

        progress = self.store.progress(model.model_id, version)
        if progress is not None:
            covered, alarm_state, alarm_id = progress
            first = covered + step
        else:
            alarm_state, alarm_id = None, None
            if model.start is not None:
                first = _grid_ceil(model.start, model.interval_s)
            else:
                first = end - (model.window_samples - 1) * step
        tracker = AlarmTracker(model.alarm, points, alarm_state)

        oldest = end - timedelta(seconds=self.config.max_catchup_s)
        oldest = _grid_ceil(oldest, model.interval_s)
        if first < oldest:
            skipped_end = oldest - step
            self.store.record_skipped(
                model.model_id,
                version,
                first,
                skipped_end,
                f"skipped: missed beyond the catch-up bound of {self.config.max_catchup_s} s",
                now,
            )
            alarm_id = self.store.record_scored(
                model.model_id, version, skipped_end, tracker.state(), [], alarm_id, now, model.interval_s
            )
            first = oldest

        stored = 0
        start = first
        while start <= end:
            if self.stop.is_set():
                break  # the windows not begun are scored after the restart
            last = min(start + (model.window_samples - 1) * step, end)
            stage = "historian"
            try:
                span = self.backend.score(description, start, last, model.interval_s)
                frame = span.frame
                # the scoring's notes on the data (samples missing, values held) go
                # to the log and the overview, not to a stderr nobody reads
                for note in span.notes:
                    _log.warning("model %s: %s", model.model_id, note)
                    status.last_note = f"{_text(now)}: {note}"
                stage = "storing"
                self.backend.upsert(model.model_id, version, frame)
            except Exception as exc:
                if isinstance(exc, SpanError):
                    stage, exc = ("historian" if exc.stage == "fetching" else "scoring"), exc.cause
                text = reason(stage, exc)
                _log.warning("model %s: %s .. %s not scored: %s", model.model_id, _text(start), _text(end), text)
                self.store.record_gap(model.model_id, version, start, end, text, now)
                self._fault(model, now, text)
                status.scored_last_run = stored
                return stored
            events = tracker.feed(_rows(frame, points))
            alarm_id = self.store.record_scored(
                model.model_id, version, last, tracker.state(), events, alarm_id, now, model.interval_s
            )
            for event in events:
                _log_alarm(model.model_id, event)
            stored += len(frame)
            status.last_scored = _text(last)
            start = last + step
        if progress is not None and status.last_scored is None:
            status.last_scored = _text(progress[0])
        status.state, status.last_error, status.scored_last_run = "ok", None, stored
        self._last_end[model.model_id] = end
        return stored

    def _fault(self, model: ModelConfig, now: datetime, text: str) -> None:
        status = self.status[model.model_id]
        status.state, status.last_error, status.last_run = "fault", text, _text(now)
