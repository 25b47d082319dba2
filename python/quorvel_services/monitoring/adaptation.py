"""Adaptive models in operation: which samples an update may learn, and the
update saved as the model's next version.

An adaptive model (``morvain.adaptive``) learns, at each of its cadence
boundaries, the usable samples of the span it scored since the boundary
before, and the result is saved as a new version, named after the end of
the span (``morvain.adaptive.version_name``). The service, ``quorvel-monitor
run --adapt`` and the tests all take these functions, so that they learn
from the same samples and save the same versions, bit for bit.

A sample is usable when it was scored complete and within its limit
(status "ok", not above the limit), when no point holds a value that looks
held (the same value for an hour of samples or more: a frozen transmitter or
a historian filling ticks), and when it lies outside every alarm episode of
the alarm rule widened by the model's ``guard_s`` on both sides: a fault's
lead-in, before the rule is met, and its tail, after the index falls back,
are never learnt, or a slow fault would be learnt as the new normal. The
guard is kept around the alarm episodes, not around every sample above the
limit: a 99 % limit lets one normal sample in a hundred through, so at a
sample a minute hardly any stretch of two hours would be free of one, and
the update would learn only the quietest hours (a model shrinking until it
alarms on everything).

What the guard cannot see: at a boundary the samples after it are not
scored yet, so an alarm raised shortly after a boundary does not guard the
samples before it that the update at the boundary learnt. Their weight is
at most ``guard_s`` of the model's memory.

The span learnt is re-scored from its history source with the version that
scored it (the rows equal the stored ones), starting ``guard_s`` early so
that an alarm just before the span guards its first samples.
"""

from __future__ import annotations

import datetime as _dt
import json
import math
from typing import Any, Mapping, Optional, Sequence

import numpy as np
import pandas as pd

import morvain
from morvain.adaptive import adaptation, boundaries, through_text, updated, version_name

from quorvel_services.errors import QuorvelError
from quorvel_services.monitoring.alarms import AlarmRule, alarm_episodes
from quorvel_services.monitoring.partial import MAX_MISSING_SHARE
from quorvel_services.monitoring.quality import MIN_QUALITY_SAMPLES
from quorvel_services.monitoring.span import score_span
from quorvel_services.monitoring.window import empty_result
from quorvel_services.sources import history_source

__all__ = ["AdaptationError", "HELD_S", "Segment", "adapt", "held_samples", "last_tick", "learn_span",
           "lineage", "next_boundary", "replay", "through_time", "usable_samples"]

#: A point holding one value for this long is held, not measured: the
#: service's default for stale data (an hour), fixed here rather than taken
#: from a service's configuration, so that a replay without one learns the same.
HELD_S = 3600


class AdaptationError(QuorvelError, RuntimeError):
    """An update that cannot be saved: another version is stored under its name."""


def usable_samples(frame: pd.DataFrame, guard_s: float, rule: Optional[AlarmRule] = None,
                   held: Optional[np.ndarray] = None) -> np.ndarray:
    """The rows of a scored frame (score_window's, in time order) an update may learn.

    Status "ok" (not "partial", "missing" or "overflow") and not above the
    limit; outside every alarm episode of `rule` (the service's default)
    widened by `guard_s` seconds on both sides (an episode still open at the
    frame's end reaches its end); and not `held` (a mask of the rows where a
    point holds a value, see held_samples).
    """
    n = len(frame)
    if n == 0:
        return np.zeros(0, dtype=bool)
    phi = frame["phi"].to_numpy(dtype=float)
    usable = (frame["status"].to_numpy() == "ok") & ~frame["alarm"].to_numpy(dtype=bool) & np.isfinite(phi)
    times = frame.index
    guard = pd.Timedelta(seconds=float(guard_s))
    for episode in alarm_episodes(frame, rule or AlarmRule()):
        low = pd.Timestamp(episode["start"]) - guard
        high = (times[-1] if episode["closed"] is None else pd.Timestamp(episode["closed"])) + guard
        usable &= ~((times >= low) & (times <= high))
    if held is not None:
        usable &= ~np.asarray(held, dtype=bool)
    return usable


def held_samples(values: pd.DataFrame, interval_s: float) -> np.ndarray:
    """The rows of a history window in which a point holds one value over a
    run of at least HELD_S of samples (at least MIN_QUALITY_SAMPLES); a
    missing value is a run of its own."""
    raw = values.to_numpy(dtype=float)
    n = raw.shape[0]
    held = np.zeros(n, dtype=bool)
    length = max(MIN_QUALITY_SAMPLES, math.ceil(HELD_S / float(interval_s)))
    if n < length:
        return held
    for j in range(raw.shape[1]):
        column = raw[:, j]
        same = (column[1:] == column[:-1])  # NaN equals nothing
        starts = np.concatenate([[0], np.flatnonzero(~same) + 1])
        ends = np.concatenate([starts[1:], [n]])
        for s, e in zip(starts[ends - starts >= length], ends[ends - starts >= length]):
            held[s:e] = True
    return held


def last_tick(first: _dt.datetime, boundary: _dt.datetime, interval_s: float) -> _dt.datetime:
    """The last tick of the grid first, first + interval, ... before `boundary`
    (first - interval when there is none): where a version's scoring stops."""
    step = _dt.timedelta(seconds=interval_s)
    return first + (math.ceil((boundary - first) / step) - 1) * step


def through_time(text: str) -> _dt.datetime:
    """The plant time of an adaptive version's "through" ('YYYY-MM-DDTHH:MM:SSZ')."""
    return _dt.datetime.strptime(through_text(text), "%Y-%m-%dT%H:%M:%SZ")


def lineage(lookup, version: str, description: Mapping, start: Optional[_dt.datetime] = None) -> list:
    """The versions of an adaptive model that scored its samples from `start`
    on, oldest first, ending with `version`: its parents, walked back through
    their records until one learnt through `start` or before (the trained
    version, or a parent no longer stored, ends the walk too). `lookup(v)`
    gives version v's description."""
    chain = [version]
    seen = {version}
    while True:
        adapt_ = adaptation(description)
        if adapt_ is None or adapt_.parent is None or adapt_.parent in seen:
            break
        if start is not None and adapt_.through is not None and through_time(adapt_.through) <= start:
            break
        try:
            description = lookup(adapt_.parent)
        except morvain.NotStoredError:
            break  # a parent deleted by hand: the walk ends at its child
        chain.append(adapt_.parent)
        seen.add(adapt_.parent)
    return chain[::-1]


def next_boundary(description: Mapping, start: _dt.datetime) -> _dt.datetime:
    """The first cadence boundary after `start` (a version scoring from
    `start` learns its samples up to there)."""
    cadence = _dt.timedelta(seconds=adaptation(description).cadence_s)
    return boundaries(description, start, start + cadence)[0]


def adapt(store: Any, model_id: str, version: str, description: Mapping, values: pd.DataFrame,
          frame: pd.DataFrame, through: _dt.datetime, *, since: Optional[_dt.datetime] = None,
          rule: Optional[AlarmRule] = None, interval_s: Optional[float] = None) -> tuple:
    """Learn the usable rows of `frame` from `since` up to `through` (not
    included) and save the next version: (its name, its description).

    `frame` is the span scored by `version` (its rows before `since` are
    context for the alarm rule and the guard only), `values` the history it
    was scored on (a column per point, indexed by time). `store` the model
    store's path (None: the setting). The version is saved under
    version_name(version, through); one stored already with the same record
    is taken as it is (a replay of a span the service learnt, or a retry after
    a save whose answer was lost), one with another record is an
    AdaptationError.
    """
    state = adaptation(description)
    if state is None:
        raise AdaptationError(f"model {model_id} version {version!r} is not adaptive")
    points = list(morvain.monitored_model(description).points)
    values = values.reindex(frame.index)[points]
    held = held_samples(values, interval_s) if interval_s is not None else None
    usable = usable_samples(frame, state.guard_s, rule, held)
    times = frame.index
    learnt = usable & (times < pd.Timestamp(through))
    if since is not None:
        learnt &= times >= pd.Timestamp(since)
    X = values.to_numpy(dtype=float)[learnt]
    new = updated(description, X, parent_version=version, through=through)
    name = version_name(version, through)
    return name, _saved(store, model_id, name, new).description


def _same(a: Mapping, b: Mapping) -> bool:
    return json.dumps(a, sort_keys=True, allow_nan=False) == json.dumps(b, sort_keys=True, allow_nan=False)


def _saved(store: Any, model_id: str, name: str, description: Mapping):
    """The version saved, or the same one found stored; never a second, different one."""
    for attempt in range(2):
        try:
            stored = morvain.show(model_id, name, path=store)
        except LookupError:
            stored = None
        if stored is not None:
            if _same(stored.description, json.loads(json.dumps(description))):
                return stored
            raise AdaptationError(
                f"model {model_id} version {name!r} is stored already with another record; the update learnt "
                "from these samples differs from it (another parent, other history, or a model reset twice in "
                "one cadence), and is not saved over it"
            )
        try:
            return morvain.save(model_id, name, description, path=store)
        except morvain.InputError:
            if attempt:
                raise
            # saved meanwhile by another writer (a replay beside the service): compared above
    raise AssertionError("unreachable")


class _Kept:
    """A history source that keeps the rows it answered last."""

    def __init__(self, source: Any):
        self.source = history_source(source)
        self.rows = None

    def window(self, points, start, end, interval):
        self.rows = self.source.window(points, start, end, interval)
        return self.rows


def learn_span(store: Any, model_id: str, version: str, description: Mapping, source: Any, start: _dt.datetime,
               through: _dt.datetime, interval_s: float, rule: Optional[AlarmRule] = None,
               max_missing: float = MAX_MISSING_SHARE) -> tuple:
    """Learn what `version` scored over start .. through (not included) and
    save the next version: (its name, its description).

    The span is scored again from `source` (score_span's source), from
    guard_s before `start`, for the alarm episodes around its first samples.
    `rule` and `max_missing` are those the span was scored with. Raises
    monitoring.SpanError when the history cannot be had.
    """
    state = adaptation(description)
    if state is None:
        raise AdaptationError(f"model {model_id} version {version!r} is not adaptive")
    step = _dt.timedelta(seconds=interval_s)
    last = last_tick(start, through, interval_s)
    if last < start:  # nothing scored before the boundary: only "through" and "parent" move on
        points = list(morvain.monitored_model(description).points)
        empty = pd.DataFrame({p: pd.Series(dtype=float) for p in points}, index=pd.DatetimeIndex([], name="time"))
        return adapt(store, model_id, version, description, empty, empty_result(points), through, since=start,
                     rule=rule, interval_s=interval_s)
    lead = math.ceil(state.guard_s / interval_s)
    kept = _Kept(source)
    span = score_span(description, start - lead * step, last, interval_s, kept, max_missing=max_missing)
    return adapt(store, model_id, version, description, kept.rows, span.frame, through, since=start, rule=rule,
                 interval_s=interval_s)


class Segment:
    """The rows one version scored in a replay, and the notes of the scoring."""

    def __init__(self, version: str, description: Mapping, frame: pd.DataFrame, notes: Sequence[str]):
        self.version, self.description, self.frame, self.notes = version, description, frame, list(notes)


def replay(store: Any, model_id: str, version: str, description: Mapping, source: Any, start: _dt.datetime,
           end: _dt.datetime, interval_s: float, rule: Optional[AlarmRule] = None,
           max_missing: float = MAX_MISSING_SHARE) -> list:
    """Score start .. end as the service scores an adaptive model: each
    version up to its next cadence boundary, then the span it scored learnt
    and saved (learn_span), and the version learnt scoring on from the
    boundary. The Segments in time order; a segment that reaches a boundary
    saves the next version, also when the replay ends there.
    Raises monitoring.SpanError."""
    step = _dt.timedelta(seconds=interval_s)
    segments = []
    first = start
    while first <= end:
        boundary = next_boundary(description, first)
        stop = last_tick(first, boundary, interval_s)
        last = min(end, stop)
        span = score_span(description, first, last, interval_s, source, max_missing=max_missing)
        segments.append(Segment(version, description, span.frame, span.notes))
        if last < stop:
            break
        version, description = learn_span(store, model_id, version, description, source, first, boundary,
                                          interval_s, rule, max_missing)
        first = stop + step
    return segments
