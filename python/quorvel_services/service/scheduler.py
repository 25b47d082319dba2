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

The time a run goes by is the clock checked against the time elapsed
(clock.ClockWatch): a clock set ahead moves nothing along, and results
stored ahead of the clock are never scored again; the samples missing
behind them are. A model replaced under its version is checked against its
stored results: another limit starts a new series, marked where it starts;
other points are a fault until the model or the configuration changes.

An adaptive model that follows its newest version is scored by each
version up to its next cadence boundary; the span is then learnt and saved
as the next version (monitoring.adaptation), which takes over the progress,
the alarm rule's state and the open alarm at the boundary.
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
from morvain.adaptive import adaptation

from quorvel_services.monitoring import SpanError, monitored_model, score_span
from quorvel_services.monitoring.adaptation import last_tick, learn_span, next_boundary, through_time
from quorvel_services.monitoring.partial import MAX_MISSING_SHARE
from quorvel_services.monitoring.span import stored_columns
from quorvel_services.monitoring.alarms import feed_frame
from quorvel_services.monitoring.values import normal_bands
from quorvel_services.sources import HISTORIAN
from quorvel_services import plant_time
from quorvel_services.service.alarms import AlarmTracker
from quorvel_services.service.clock import ClockWatch, span_text
from quorvel_services.service.config import ModelConfig, ServiceConfig
from quorvel_services.service.faults import reason, shown
from quorvel_services.service.notifications import Notifier
from quorvel_services.service.prefetch import WindowsAhead
from quorvel_services.service.service_store import CLOCK, ServiceStore
from quorvel_services.service.stale import StaleTracker, is_held_note, stale_note
from quorvel_services.stores.results_store import ResultsStoreError
from quorvel_services.errors import InputError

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

    def __init__(self, models_store: Optional[Path], results_store: Path, source: Any = None):
        from quorvel_services.stores.results_store import ResultsStore

        self.models_store = models_store
        self.results = ResultsStore(results_store)
        #: where the history comes from (monitoring.span's source): None, the historian
        self.source = source
        #: the windows fetched ahead for this period's models (service.prefetch)
        self.ahead = WindowsAhead(source) if source is None or source == HISTORIAN else None
        #: the last window score asked for: (points, its lead before the span, the span's end)
        self.asked = None

    def prefetch(self, windows) -> None:
        """Starts fetching `windows` (points, start, end, interval), which the
        next calls of score are expected to ask for."""
        if self.ahead is not None:
            self.ahead.fetch(windows)

    def settle(self) -> None:
        """Drops the windows fetched ahead that were not asked for."""
        if self.ahead is not None:
            self.ahead.drop()

    def lookup(self, model_id: str, version: Optional[str]) -> tuple:
        """(version, description record); version None: the newest."""
        import morvain

        stored = morvain.show(model_id, version if version is not None else morvain.LATEST, path=self.models_store)
        return stored.version, stored.description

    def score(self, description: dict, start: datetime, end: datetime, interval_s: int, filter_state=None,
              max_missing: float = MAX_MISSING_SHARE):
        """The scored span from the historian (monitoring.ScoredSpan); SpanError if it cannot be.
        `filter_state`: the model filter's state after the span before; `max_missing`: the
        model's share of missing points (ModelConfig.max_missing)."""
        kept = _KeptHistory(self.source, self.ahead)
        span = score_span(description, start, end, interval_s, kept, filter_state=filter_state,
                          max_missing=max_missing)
        # the values the span was scored on, for the check of values held across periods
        span.history = kept.rows.loc[start:] if kept.rows is not None else None
        if kept.asked is not None:
            self.asked = (kept.asked[0], start - kept.asked[1], end)
        return span

    def values(self, description: dict, start: datetime, end: datetime, interval_s: int) -> tuple:
        """(measured, reconstructed) of the model's points at the ticks start
        .. end, from the source the scores come from (monitoring.values)."""
        from quorvel_services.monitoring.values import process_values
        from quorvel_services.sources import history_source

        model = monitored_model(description)
        lead = start - model.lags * timedelta(seconds=interval_s)
        window = history_source(self.source).window(list(model.points), lead, end, interval_s)
        measured, reconstructed = process_values(description, window)
        return measured.loc[start:], reconstructed.loc[start:]

    def adapt(self, model_id: str, version: str, description: dict, start: datetime, through: datetime,
              interval_s: int, rule, max_missing: float = MAX_MISSING_SHARE) -> tuple:
        """The span start .. through (not included) that `version` scored,
        learnt and saved as the next version (monitoring.adaptation.learn_span):
        (its name, its description). `rule` and `max_missing`: those the
        span was scored with."""
        return learn_span(self.models_store, model_id, version, description, self.source, start, through,
                          interval_s, rule, max_missing)

    def upsert(self, model_id: str, version: str, frame) -> None:
        self.results.upsert(model_id, version, stored_columns(frame))

    def prepare(self, model_id: str, version: str, frame):
        """The frame's rows checked and encoded, for the scheduler to write in
        the transaction of the period's progress (ResultsStore.prepare)."""
        return self.results.prepare(model_id, version, stored_columns(frame))

    def read(self, model_id: str, version: Optional[str], start: Optional[str], end: Optional[str],
             limit: Optional[int] = None):
        """The stored results (at most `limit` rows), or None when nothing is stored yet."""
        try:
            return self.results.read(model_id, version=version, start=start, end=end, limit=limit)
        except LookupError:
            return None


class _KeptHistory:
    """A history source that keeps the rows it answered last, and the window
    asked; a window fetched ahead (`ahead`) is taken from there."""

    def __init__(self, source: Any, ahead: Optional["WindowsAhead"] = None):
        from quorvel_services.sources import history_source

        self.source = history_source(source)
        self.ahead = ahead
        self.rows = None
        self.asked = None

    def window(self, points, start, end, interval):
        self.asked = (tuple(points), start)
        fetched = self.ahead.take(points, start, end, interval) if self.ahead is not None else None
        self.rows = fetched.result() if fetched is not None else self.source.window(points, start, end, interval)
        return self.rows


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
    #: the data's quality after the samples scored: "ok", "stale" (points holding one value), None before any
    quality: Optional[str] = None
    #: the points stale now: {point, value, since, samples}
    stale_points: list = field(default_factory=list)
    #: per point the model's normal band of the training data (monitoring.values.normal_bands)
    bands: dict = field(default_factory=dict)
    scored_last_run: int = 0

    def as_json(self) -> dict:
        return dict(self.__dict__)


#: The key of the model filter's state in the alarm state the progress keeps.
FILTER_STATE = "filter"


def _with_filter(alarm_state: dict, filter_state) -> dict:
    """The alarm rule's state with the filter's beside it, as the progress keeps them."""
    return alarm_state if filter_state is None else {**alarm_state, FILTER_STATE: filter_state}


def _log_alarm(model_id: str, event) -> None:
    summary = event.summary
    if event.kind == "opened":
        top = summary["top_points"]
        blamed = f", most flagged {top[0]['point']}" if top and top[0]["flagged"] else ""
        _log.info("model %s: alarm opened at %s, above the limit since %s%s", model_id, summary["raised"],
                  summary["start"], blamed)
    elif event.kind == "point_changed":
        change = summary["events"][-1]
        _log.info("model %s: alarm of %s: its dominant point changed from %s to %s at %s (dominant since %s)",
                  model_id, summary["start"], change["from"] or "none", change["to"], change["time"], change["since"])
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
        self._ran_at = {}  #: per model, the time of its last run
        self._told_end = False
        #: the time the models are scored by: the clock, checked against the time elapsed
        self.watch = ClockWatch(clock, config.max_clock_step_s)
        self.max_clock_step = timedelta(seconds=config.max_clock_step_s)
        #: per model, the (version, points, limits) last checked against the stored results
        self._series = {}
        #: per model, the last window it asked the history for: (points, lead, span end)
        self._asked = {}
        #: per adaptive model whose version has scored up to its cadence boundary:
        #: (version, description, the span's first sample, the boundary), to be learnt
        self._learn_due = {}
        #: tells the receivers of alarms and faults; its senders are started by the runner
        self.notifier = Notifier(config.notifications, clock)
        #: whether the backend keeps its results in the service's file, so that a
        #: window's results and its progress are one transaction
        results = getattr(backend, "results", None)
        self._one_transaction = (
            hasattr(backend, "prepare") and results is not None
            and Path(results.path).resolve() == Path(store.path).resolve()
        )

    # ------------------------------------------------------------------ loop

    def loop(self, until: Optional[datetime] = None) -> None:
        """Run the models when due until `stop` is set (or the clock passes
        `until`, which is how tests drive a simulated day)."""
        while not self.stop.is_set():
            now = self.watch.now()
            if until is not None and now > until:
                return
            self.run_due(now)
            if self.stop.is_set():
                return  # run_due may have left models without a next run
            wait = (min(self._next_due.values()) - self.watch.now()).total_seconds()
            if self.clock.wait(self.stop, wait):
                return

    def run_due(self, now: datetime) -> None:
        # a clock that stands still at its end (a replay's) has every model
        # run once more there, so that the samples after the last period's are scored
        end = getattr(self.clock, "end", None)
        at_end = end is not None and now >= end
        due = [model for model in self.config.models if self._is_due(model, now, at_end)]
        self._prefetch(due, now)
        try:
            self._run_each(due, now)
        finally:
            if hasattr(self.backend, "settle"):
                self.backend.settle()
        if at_end and not self._told_end:
            self._told_end = True
            _log.info("the clock has reached %s, where it stands still: nothing more is scored; the results, alarms "
                      "and page stay served until the service is stopped", _text(end))

    def _is_due(self, model: ModelConfig, now: datetime, at_end: bool) -> bool:
        due = self._next_due[model.model_id]
        # a run due more than a period ahead was planned before the clock was set back
        if due is not None and now < due <= now + timedelta(seconds=model.period_s):
            return at_end and self._ran_at.get(model.model_id) != now
        return True

    def _prefetch(self, due: list, now: datetime) -> None:
        """The windows the due models are expected to ask for, fetched a few at
        a time while the models are scored and stored one after another (in
        order, each in its own transaction): the window after the one each
        asked for last, with the same lead. One expected wrongly is fetched
        again when asked for."""
        if not hasattr(self.backend, "prefetch"):
            return
        windows = []
        for model in due:
            if model.model_id not in self._asked:
                continue
            points, lead, last_end = self._asked[model.model_id]
            step = timedelta(seconds=model.interval_s)
            end = grid_floor(now - timedelta(seconds=model.delay_s), model.interval_s)
            start = last_end + step
            if start <= end:
                windows.append((points, start - lead, min(start + (model.window_samples - 1) * step, end),
                                model.interval_s))
        try:
            self.backend.prefetch(windows)
        except InputError as exc:  # a bad setting: the models fetch their windows themselves
            _log.error("windows not fetched ahead: %s", exc)

    def _run_each(self, due: list, now: datetime) -> None:
        for model in due:
            if self.stop.is_set():
                return
            self._ran_at[model.model_id] = now
            if hasattr(self.backend, "asked"):
                self.backend.asked = None
            try:
                self.run_model(model, now)
            except ResultsStoreError as exc:
                # a store locked, damaged or read-only is the machine's state,
                # not a bug: one line with its reason, not a traceback every period
                text = reason("storing", exc)
                _log.error("model %s: run failed: %s", model.model_id, text)
                self._fault(model, now, text)
            except Exception as exc:  # the service goes on; the next period tries again
                _log.exception("model %s: run failed", model.model_id)
                self._fault(model, now, reason("service", exc))
            if getattr(self.backend, "asked", None) is not None:
                self._asked[model.model_id] = self.backend.asked
            self._next_due[model.model_id] = grid_floor(now, model.period_s) + timedelta(seconds=model.period_s)
            self.status[model.model_id].next_run = _text(self._next_due[model.model_id])
            self.notifier.observe(self.status[model.model_id], now)

    # ------------------------------------------------------------------ one run

    def run_model(self, model: ModelConfig, now: datetime) -> int:
        """Score `model` up to the newest tick at `now`; the samples stored.

        An adaptive model (not pinned to a version) is scored by each version
        up to its next cadence boundary; there the span that version scored
        is learnt and saved as the next version, which scores on from the
        boundary, for every boundary passed. An update that fails (history
        not to be had, model store locked) leaves the model at its boundary,
        a fault, and is tried again next period: scoring never passes a
        boundary whose version is not saved, so no version is lost or made twice."""
        stored = self._run_version(model, now)
        learnt_from = set()
        while (due := self._learn_due.pop(model.model_id, None)) is not None:
            version, description, start, boundary = due
            if version in learnt_from:
                break  # the version learnt did not take over (see below): told already
            learnt_from.add(version)
            try:
                learnt, _ = self.backend.adapt(model.model_id, version, description, start, boundary,
                                               model.interval_s, model.alarm, model.max_missing)
            except Exception as exc:
                stage = "model"
                if isinstance(exc, SpanError):
                    stage, exc = ("historian" if exc.stage == "fetching" else "scoring"), exc.cause
                text = shown(f"adapting at {_text(boundary)}: {reason(stage, exc)}")
                _log.warning("model %s: version %s not adapted, tried again next period: %s", model.model_id,
                             version, text)
                self._fault(model, now, text)
                return stored
            _log.info("model %s: version %s learnt %s .. %s and is followed by version %s", model.model_id, version,
                      _text(start), _text(boundary), learnt)
            stored += self._run_version(model, now)
            if self.status[model.model_id].version != learnt and self.status[model.model_id].state != "fault":
                text = shown(f"adapting: version {learnt} was learnt at {_text(boundary)}, but the newest version of "
                             f"the model is {self.status[model.model_id].version}, which goes on scoring")
                _log.warning("model %s: %s", model.model_id, text)
                self._fault(model, now, text)
                return stored
        return stored

    def _run_version(self, model: ModelConfig, now: datetime) -> int:
        """Score the model's version up to the newest tick at `now` (an
        adaptive one up to its next boundary); the samples stored."""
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
            else:
                first = self._first_new(model, end)
            # later failures extend this gap instead of starting their own
            self._last_end.setdefault(model.model_id, first - step)
            if first <= end:
                self.store.record_gap(model.model_id, model.version or "", first, end, reason("model", exc), now)
            self._fault(model, now, reason("model", exc))
            return 0
        status.version, status.points = version, points
        status.bands = normal_bands(description)
        status.limits = {
            "phi": record.get("Kesi_99"),
            "T2": record.get("T2CUL_99"),
            "Q": record.get("QCUL_99"),
        }
        # a model pinned to a version in the configuration scores as a fixed one
        adaptive = adaptation(description) if model.version is None else None

        progress = self.store.progress(model.model_id, version)
        quality_version = version
        if progress is None and adaptive is not None and adaptive.parent is not None:
            progress, quality_version = self._taken_over(model, adaptive)
        covered = progress[0] if progress is not None else None
        change, new_limit = self._series_change(model, version, points, status.limits, covered)
        if change is not None:
            # storing would fail at every window: the fault is told once, and
            # its gap grows while it lasts, until the model or the configuration changes
            if status.last_error != change:
                _log.warning("model %s: %s", model.model_id, change)
            first = covered + step if covered is not None else self._first_new(model, end)
            if first <= end:
                self.store.record_gap(model.model_id, version, first, end, change, now)
            self._fault(model, now, change)
            status.scored_last_run = 0
            return 0

        oldest = _grid_ceil(end - timedelta(seconds=self.config.max_catchup_s), model.interval_s)
        behind = None  # the progress, when it is ahead of the clock
        if progress is not None:
            covered, alarm_state, alarm_id = progress
            first = covered + step
            if covered > end:
                behind, first = covered, self._missing_behind(model, version, covered, oldest, end, now)
        else:
            alarm_state, alarm_id = None, None
            first = self._first_new(model, end)
        if new_limit is not None:
            text = shown(
                f"new series: model {model.model_id} version {version} was replaced; its limit of φ changed from "
                f"{new_limit[0]:.6g} to {new_limit[1]:.6g}, and the results from {_text(first)} on are those of "
                "the new model"
            )
            _log.info("model %s: %s", model.model_id, text)
            self.store.record_marker(model.model_id, version, first, text, now)
        # the filter's state rides in the progress beside the tracker's, written in the same transaction
        alarm_state = dict(alarm_state or {})
        filter_state = alarm_state.pop(FILTER_STATE, None)
        tracker = AlarmTracker(model.alarm, points, alarm_state)
        held = StaleTracker(points, model.stale_after, self.store.quality_state(model.model_id, quality_version))
        self._show_quality(status, held, points, now)

        if first < oldest and behind is None:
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
                model.model_id, version, skipped_end, _with_filter(tracker.state(), filter_state), [], alarm_id, now,
                model.interval_s,
            )
            first = oldest

        if adaptive is not None:
            # the version scores up to its next cadence boundary, where it is learnt
            begun = self._begun(model.model_id, version, first)
            boundary = next_boundary(description, begun)
            stop = last_tick(begun, boundary, model.interval_s)
            end = min(end, stop)

        # a clock fault is resolved with the first window stored when the clock is right
        clear = CLOCK if behind is None and self.watch.doubt is None else None
        stored = 0
        start = first
        while start <= end:
            if self.stop.is_set():
                break  # the windows not begun are scored after the restart
            last = min(start + (model.window_samples - 1) * step, end)
            stage = "historian"
            try:
                span = self.backend.score(description, start, last, model.interval_s, filter_state, model.max_missing)
                frame = span.frame
                was_stale = held.stale
                # behind progress that is ahead of the clock the runs are not followed:
                # they go on from the samples stored after these
                history = getattr(span, "history", None) if behind is None else None
                stale_changes = held.feed(history) if history is not None else []
                # the scoring's notes on the data (samples missing, values held) go
                # to the log and the overview, not to a stderr nobody reads; once
                # points are found stale, the window's own held-value notes would
                # say that again every period
                for note in span.notes:
                    if (was_stale or held.stale) and is_held_note(note):
                        continue
                    _log.warning("model %s: %s", model.model_id, note)
                    status.last_note = f"{_text(now)}: {note}"
                stage = "storing"
                rows = self._prepared(model.model_id, version, frame)
            except Exception as exc:
                if isinstance(exc, SpanError):
                    stage, exc = ("historian" if exc.stage == "fetching" else "scoring"), exc.cause
                text = reason(stage, exc)
                _log.warning("model %s: %s .. %s not scored: %s", model.model_id, _text(start), _text(end), text)
                self.store.record_gap(model.model_id, version, start, end, text, now)
                self._fault(model, now, text)
                status.scored_last_run = stored
                return stored
            events = feed_frame(tracker, frame)
            # behind progress that is ahead of the clock, the progress stays
            # where it is and the samples scored are told apart
            try:
                alarm_id = self.store.record_scored(
                    model.model_id, version, behind or last, _with_filter(tracker.state(), span.filter_state), events,
                    alarm_id, now, model.interval_s, scored_until=last if behind is not None else None,
                    quality=(held.state(), stale_changes) if history is not None else None, results=rows,
                    clear=clear,
                )
            except ResultsStoreError as exc:
                # nothing of the window is stored; a store that cannot take
                # the gap either is told by run_due, in one line
                text = reason("storing", exc)
                self.store.record_gap(model.model_id, version, start, end, text, now)
                _log.warning("model %s: %s .. %s not scored: %s", model.model_id, _text(start), _text(end), text)
                self._fault(model, now, text)
                status.scored_last_run = stored
                return stored
            if clear is not None:
                clear = None  # resolved in that window's transaction
            self._log_quality(model.model_id, was_stale, held, stale_changes, points)
            self._show_quality(status, held, points, now)
            filter_state = span.filter_state
            for event in events:
                _log_alarm(model.model_id, event)
                self.notifier.alarm(model.model_id, version, event, now)
            stored += len(frame)
            status.last_scored = _text(last)
            start = last + step
        if progress is not None and status.last_scored is None:
            status.last_scored = _text(progress[0] if behind is None else first - step)
        status.state, status.last_error, status.scored_last_run = "ok", None, stored
        self._last_end[model.model_id] = end
        if behind is not None:
            self._fault(model, now, self._ahead_reason(behind, end, first))
        elif self.watch.doubt is not None:
            # the samples are scored by the elapsed time, but the clock is wrong
            self.store.record_fault(model.model_id, version, end + step, end + step, self.watch.doubt, now)
            self._fault(model, now, self.watch.doubt)
        elif clear is not None:  # no window stored
            self.store.clear_faults(model.model_id, version, CLOCK, now)
        if adaptive is not None and behind is None:
            reached = self.store.progress(model.model_id, version)
            if reached is not None and reached[0] >= stop:
                self._learn_due[model.model_id] = (version, description, begun, boundary)
        return stored

    def _taken_over(self, model: ModelConfig, adaptive) -> tuple:
        """The progress a new version of an adaptive model starts from, and the
        version whose stale-data state it goes on with: the furthest progress
        of the model's versions (the version it was learnt from, in the
        ordinary course), with its alarm rule's state, so that an alarm open
        at the boundary goes on; never before the end of the span it learnt.
        (None, version) when nothing of the model was scored yet."""
        step = timedelta(seconds=model.interval_s)
        # the last tick before the span it scores
        before = _grid_ceil(through_time(adaptive.through), model.interval_s) - step
        furthest = self.store.furthest_progress(model.model_id)
        if furthest is None:
            return (before, {}, None), adaptive.parent
        version, covered, alarm_state, alarm_id = furthest
        return (max(covered, before), alarm_state, alarm_id), version

    def _begun(self, model_id: str, version: str, first: datetime) -> datetime:
        """The first sample a version scored: its first stored result, else `first`."""
        stored = self.backend.read(model_id, version, None, None, limit=1)
        if stored is not None and len(stored):
            return min(stored.index[0].to_pydatetime(), first)
        return first

    def _prepared(self, model_id: str, version: str, frame):
        """The window's rows for the transaction of its progress, or None when
        the backend keeps its results elsewhere and has stored them now."""
        if self._one_transaction:
            return self.backend.prepare(model_id, version, frame)
        self.backend.upsert(model_id, version, frame)
        return None

    @staticmethod
    def _log_quality(model_id: str, was_stale: list, held: StaleTracker, changes: list, points: list) -> None:
        """Stale data logged once when it starts and once when it ends."""
        stale = held.stale
        if stale and not was_stale:
            _log.warning("model %s: %s", model_id, stale_note(stale, points))
        elif was_stale and not stale:
            ended = [c for c in changes if c.closed is not None]
            if len(ended) == len(points) and len({(c.start, c.closed) for c in ended}) == 1:
                fresh = f"every point from {ended[0].closed} (held since {ended[0].start})"
            else:
                fresh = ", ".join(f"{c.point} from {c.closed} (held {c.value!r} since {c.start})" for c in ended)
            _log.info("model %s: stale data ended: fresh values of %s", model_id, fresh or "its points")

    @staticmethod
    def _show_quality(status: ModelStatus, held: StaleTracker, points: list, now: datetime) -> None:
        if held.state()["last"] is None:
            return  # no sample looked at yet
        stale = held.stale
        status.quality = "stale" if stale else "ok"
        status.stale_points = [{"point": s.point, "value": s.value, "since": s.start, "samples": s.samples}
                               for s in stale]
        if stale:
            status.last_note = f"{_text(now)}: {stale_note(stale, points)}"
        elif status.last_note is not None and "stale data:" in status.last_note:
            status.last_note = None  # what it said is over

    def _first_new(self, model: ModelConfig, end: datetime) -> datetime:
        """Where a model without progress starts: its configured start, else one window back."""
        if model.start is not None:
            return _grid_ceil(model.start, model.interval_s)
        return end - (model.window_samples - 1) * timedelta(seconds=model.interval_s)

    def _missing_behind(self, model, version, covered, oldest, end, now) -> datetime:
        """The first sample to score when the progress is ahead of the clock.

        The samples stored are never scored again: after a clock set back
        the results are there up to the clock's time, and the service waits
        until the clock passes them. After progress made under a clock that
        was set ahead, the samples up to the clock's time are missing behind
        the ones stored (scored on held values, or given up): those are
        scored as time goes on, from the newest sample stored up to the
        clock within the catch-up span."""
        step = timedelta(seconds=model.interval_s)
        first = end + step  # nothing to score until the clock moves on
        # the last window first: after a clock set back the results reach the clock's time
        near = max(oldest, end - (model.window_samples - 1) * step)
        for low in dict.fromkeys((near, oldest)):
            stored = self.backend.read(model.model_id, version, _text(low), _text(end))
            if stored is not None and len(stored):
                first = stored.index[-1].to_pydatetime() + step
                break
        if first <= end and covered - end > self.max_clock_step:
            # what that clock gave up is scored now
            self.store.close_skipped_seen_after(model.model_id, version, now, now)
        text = self._ahead_reason(covered, end, first)
        self.store.record_fault(model.model_id, version, end + step, covered, text, now)
        return first

    def _ahead_reason(self, covered: datetime, end: datetime, first: datetime) -> str:
        ahead = (covered - end).total_seconds()
        text = (
            f"clock: the results are stored up to {_text(covered)}, {span_text(ahead)} ahead of the clock "
            f"({_text(end)}); "
        )
        if ahead <= self.config.max_clock_step_s:
            text += "the clock was set back, and scoring goes on when it passes them"
        elif first <= end:
            text += f"they were scored under a clock set ahead: the samples missing from {_text(first)} on are scored"
        else:
            text += "the clock was set back, or was ahead when they were scored; no sample is scored twice"
        return shown(text)

    def _series_change(self, model, version, points, limits, covered) -> tuple:
        """What changed in the model since its results were stored: (the
        fault when its points differ from those its results are stored with,
        since the results of one version have one point list; the limit of φ
        before and after, when the version was replaced by a model of another
        limit, morvain train --replace), each None when it did not."""
        current = (version, list(points), dict(limits))
        seen = self._series.get(model.model_id)
        if seen == current:
            return None, None
        if seen is not None and seen[:2] == current[:2]:
            before = seen[2].get("phi")
        else:
            # the first look in this process, or another version: what is stored
            when = None if covered is None else _text(covered)
            frame = self.backend.read(model.model_id, version, when, when, limit=1 if when else 0)
            if frame is not None:
                stored = [c[len("flag:"):] for c in frame.columns if c.startswith("flag:")]
                if stored != list(points):
                    added = [p for p in points if p not in stored]
                    dropped = [p for p in stored if p not in points]
                    return shown(
                        f"model changed: model {model.model_id} version {version} now has other points than its "
                        f"stored results (added {added or 'none'}, dropped {dropped or 'none'}, or another order); "
                        "save the changed model under a new version"
                    ), None
            before = float(frame["limit"].iloc[-1]) if frame is not None and len(frame) else None
        self._series[model.model_id] = current
        after = limits.get("phi")
        if before is None or after is None or math.isclose(float(before), float(after), rel_tol=1e-12):
            return None, None
        return None, (float(before), float(after))

    def _fault(self, model: ModelConfig, now: datetime, text: str) -> None:
        status = self.status[model.model_id]
        status.state, status.last_error, status.last_run = "fault", text, _text(now)
