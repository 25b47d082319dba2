"""The alarm rule: a persistence test over the scored samples of one model,
and the alarm episodes it makes of a scored frame.

A single sample above the limit is no alarm: a 99 % limit lets one normal
sample in a hundred through. An alarm opens when `above` of the last `of`
scored samples are above the limit (3 of 5 by default) and closes after
`clear` normal samples in a row. Samples that were not scored (a status
other than "ok" or "partial", such as "missing") neither count as above nor
break a normal run. A "partial" sample (some points estimated) counts like
an "ok" one: its own limit keeps the same false-alarm rate, so the rule's
odds hold, and leaving it out would blind the alarm for as long as one
transmitter is out.

The defaults: for independent normal samples, each above a 99 % limit with
probability 0.01, three of five happen by chance about once in 10⁵ samples
(C(5, 3) · 0.01³ = 10⁻⁵), a false alarm every ten weeks at a sample a
minute, while a fault that lifts the index over the limit is raised within
three samples; five normal samples in a row close it, so a fault whose
index hovers at the limit stays one alarm instead of many.

While an alarm is open its dominant point is followed: in each scored
sample the flagged point of the largest contribution dominates (a sample
without a flagged point says nothing either way). When another point
dominates `switch` scored samples in a row (10 by default), the alarm's
point changes, an event of the alarm ("point_changed", with the old and the
new point, the sample at which the change was confirmed and the first of
the run). The default: two points that share a fault's index about equally
take turns by chance, and ten turns in a row for the same one happen about
once in 2¹¹ ≈ 2000 samples (a day and a half at a sample a minute), longer
than most alarms last, while a second fault that takes over is told ten
samples after it does; a sample of the other point breaks the run, so a
ranking that flips back and forth tells nothing.

:class:`AlarmTracker` is a pure state machine over result rows in time
order; its state is a small JSON-able dict, so the service can keep it in
the results store next to the alarms and resume exactly where it stopped.
The service feeds it every window it scores; :func:`alarm_episodes` feeds
it a scored frame (or frames one after another, as the backfill's windows
come), so `quorvel-monitor run`, the backfill and the service raise the
same alarms on the same samples.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import Optional

import numpy as np
import pandas as pd

from quorvel_services import plant_time
from quorvel_services.errors import InputError

__all__ = [
    "DEFAULT_ABOVE",
    "DEFAULT_CLEAR",
    "DEFAULT_OF",
    "DEFAULT_SWITCH",
    "TOP_POINTS",
    "AlarmEvent",
    "AlarmRule",
    "AlarmTracker",
    "alarm_episodes",
    "episode_table",
    "feed_frame",
    "frame_points",
    "parse_rule",
    "point_changes_text",
    "tracker_rows",
]

#: The rule's defaults (see the module's text for the reasoning).
DEFAULT_ABOVE, DEFAULT_OF, DEFAULT_CLEAR = 3, 5, 5
#: The scored samples in a row another point must dominate for an open
#: alarm's point to change (see the module's text).
DEFAULT_SWITCH = 10

#: How many of the most flagged points an alarm lists.
TOP_POINTS = 5

#: The statuses of samples that were scored, which the rule counts.
SCORED_STATUSES = ("ok", "partial")


@dataclass(frozen=True)
class AlarmRule:
    """An alarm opens when `above` of the last `of` scored samples are above
    the limit, and closes after `clear` normal samples in a row; its point
    changes when another one dominates `switch` scored samples in a row."""

    above: int = DEFAULT_ABOVE
    of: int = DEFAULT_OF
    clear: int = DEFAULT_CLEAR
    switch: int = DEFAULT_SWITCH

    def __str__(self) -> str:
        # the text of the default persistence stays the three numbers it always was
        text = f"{self.above}/{self.of}/{self.clear}"
        return text if self.switch == DEFAULT_SWITCH else f"{text}/{self.switch}"

    def describe(self) -> str:
        return f"{self.above} of {self.of} above the limit, closed by {self.clear} normal"


def parse_rule(text: str, what: str = "the alarm rule") -> AlarmRule:
    """The rule "ABOVE/OF/CLEAR[/SWITCH]" (such as "3/5/5" or "3/5/5/10");
    InputError naming `what` otherwise."""
    parts = text.split("/") if isinstance(text, str) else []
    numbers = []
    for part in parts:
        part = part.strip()
        numbers.append(int(part) if part.isascii() and part.isdigit() else None)
    if len(numbers) not in (3, 4) or None in numbers:
        raise InputError(f"{what} {text!r} must be three whole numbers ABOVE/OF/CLEAR, such as 3/5/5, and"
                         " optionally a fourth, the samples in a row a new point must dominate (3/5/5/10)")
    above, of, clear = numbers[:3]
    switch = numbers[3] if len(numbers) == 4 else DEFAULT_SWITCH
    if min(numbers) < 1:
        raise InputError(f"{what} {text!r}: each number must be at least 1")
    if above > of:
        raise InputError(f"{what} {text!r} asks for {above} of the last {of} samples, more than there are")
    return AlarmRule(above, of, clear, switch)


@dataclass
class AlarmEvent:
    """What the tracker did: kind is "opened", "updated", "point_changed"
    or "closed"; summary is the alarm's description as the store keeps it
    (a point change is the last of its "events")."""

    kind: str
    summary: dict


def _new_alarm(points: list) -> dict:
    return {
        "start": None,  # first sample above the limit among those that met the rule
        "raised": None,  # the sample at which the rule was met
        "end": None,  # last sample above the limit so far
        "closed": None,  # the sample that completed the normal run
        "samples": 0,
        "peak_phi": None,
        "peak_time": None,
        "flagged": [0] * len(points),
        "contribution_sum": [0.0] * len(points),
        "contribution_max": [0.0] * len(points),
        "dominant": [0] * len(points),  # samples in which each point dominated
        "point": None,  # the dominant point now (an index)
        "candidate": None,  # another point dominating, since, samples in a row
        "events": [],  # the point changes, oldest first
    }


def _dominant(row: Mapping) -> Optional[int]:
    """The flagged point of the largest contribution in a sample (NaN counts
    as none; among equals the first), or None without a flagged point."""
    best, value = None, -np.inf
    for j, (flag, contribution) in enumerate(zip(row["flags"], row["contributions"])):
        if flag:
            contribution = contribution if contribution == contribution else -np.inf
            if best is None or contribution > value:
                best, value = j, contribution
    return best


def _slim(row: Mapping) -> dict:
    """What the tracker keeps of a row among the recent ones."""
    return {
        "time": row["time"],
        "above": bool(row["alarm"]),
        "phi": float(row["phi"]),
        "flags": [int(v) for v in row["flags"]],
        "contributions": [float(v) for v in row["contributions"]],
    }


class AlarmTracker:
    """Feeds result rows of one model through the rule.

    `points` are the model's base points in model order; each row is a
    mapping with "time" (text), "phi", "alarm" (above the limit), "status",
    and "flags" / "contributions" (lists in point order).
    """

    def __init__(self, rule: AlarmRule, points: Iterable[str], state: Optional[Mapping] = None):
        self.rule = rule
        self.points = list(points)
        state = dict(state or {})
        if state.get("points", self.points) != self.points:
            # another model behind the same id: the history of the old one means nothing here
            state = {}
        self.recent = list(state.get("recent", []))  # the last `of` scored rows
        self.normal_run = int(state.get("normal_run", 0))
        self.alarm = state.get("alarm")  # the open alarm, or None
        if self.alarm is not None and "events" not in self.alarm:
            # the state of a tracker that did not follow the point: it is
            # followed from the most flagged one on
            flagged = self.alarm["flagged"]
            top = max(range(len(flagged)), key=lambda j: (flagged[j], self.alarm["contribution_sum"][j], -j),
                      default=None)
            self.alarm.update(dominant=[0] * len(self.points), candidate=None, events=[],
                              point=top if top is not None and flagged[top] else None)

    def state(self) -> dict:
        return {"points": self.points, "recent": self.recent, "normal_run": self.normal_run, "alarm": self.alarm}

    def feed(self, rows: Iterable[Mapping]) -> list:
        events = []
        for row in rows:
            if row["status"] not in SCORED_STATUSES:
                continue
            _merge(events, self._step(row))
        return events

    def _step(self, row: Mapping) -> list:
        slim = _slim(row)
        self.recent = (self.recent + [slim])[-self.rule.of :]
        if self.alarm is None:
            if sum(r["above"] for r in self.recent) < self.rule.above:
                return []
            self.alarm = _new_alarm(self.points)
            first = next(k for k, r in enumerate(self.recent) if r["above"])
            for earlier in self.recent[first:]:
                self._count(earlier)
            alarm = self.alarm
            # the alarm's point: the one that dominated most of its samples so far
            top = max(range(len(self.points)), key=lambda j: (alarm["dominant"][j], alarm["contribution_sum"][j], -j),
                      default=None)
            alarm["point"] = top if top is not None and alarm["dominant"][top] else None
            alarm["start"] = self.recent[first]["time"]
            alarm["raised"] = slim["time"]
            self.normal_run = 0
            return [AlarmEvent("opened", self.summary())]
        self._count(slim)
        events = []
        if self._follow(slim):
            events.append(AlarmEvent("point_changed", self.summary()))
        if slim["above"]:
            self.normal_run = 0
            return events or [AlarmEvent("updated", self.summary())]
        self.normal_run += 1
        if self.normal_run < self.rule.clear:
            return events or [AlarmEvent("updated", self.summary())]
        self.alarm["closed"] = slim["time"]
        events.append(AlarmEvent("closed", self.summary()))
        self.alarm = None
        self.normal_run = 0
        return events

    def _follow(self, row: Mapping) -> bool:
        """The dominant point of one more sample of the open alarm: True when
        it completes another point's run, which becomes the alarm's point."""
        alarm = self.alarm
        now = _dominant(row)
        if now is None:
            return False  # nothing flagged: neither for the run nor against it
        if now == alarm["point"]:
            alarm["candidate"] = None
            return False
        candidate = alarm["candidate"]
        if candidate is not None and candidate[0] == now:
            candidate = [now, candidate[1], candidate[2] + 1]
        else:
            candidate = [now, row["time"], 1]
        alarm["candidate"] = candidate
        if candidate[2] < self.rule.switch:
            return False
        before = alarm["point"]
        alarm["events"].append({
            "kind": "point_changed",
            "time": row["time"],  # the sample that completed the run
            "since": candidate[1],  # the first sample of the run
            "from": None if before is None else self.points[before],
            "to": self.points[now],
        })
        alarm["point"], alarm["candidate"] = now, None
        return True

    def _count(self, row: Mapping) -> None:
        alarm = self.alarm
        alarm["samples"] += 1
        if row["above"]:
            alarm["end"] = row["time"]
        if alarm["peak_phi"] is None or row["phi"] > alarm["peak_phi"]:
            alarm["peak_phi"], alarm["peak_time"] = row["phi"], row["time"]
        for j, (flag, value) in enumerate(zip(row["flags"], row["contributions"])):
            alarm["flagged"][j] += flag
            if value == value:  # NaN contributions are left out
                alarm["contribution_sum"][j] += value
                alarm["contribution_max"][j] = max(alarm["contribution_max"][j], value)
        dominant = _dominant(row)
        if dominant is not None:
            alarm["dominant"][dominant] += 1

    def summary(self) -> dict:
        """The open alarm as the store and the API show it."""
        alarm = self.alarm
        n = alarm["samples"]
        # most flagged first; among equals the larger share of the index
        order = sorted(
            range(len(self.points)), key=lambda j: (-alarm["flagged"][j], -alarm["contribution_sum"][j], j)
        )
        flagged = [j for j in order if alarm["flagged"][j]]
        # an alarm without a flagged point still says where the index came from
        chosen = flagged[:TOP_POINTS] if flagged else order[:3]
        top = [
            {
                "point": self.points[j],
                "flagged": alarm["flagged"][j],
                "mean_contribution": alarm["contribution_sum"][j] / n,
                "max_contribution": alarm["contribution_max"][j],
            }
            for j in chosen
        ]
        return {
            "start": alarm["start"],
            "raised": alarm["raised"],
            "end": alarm["end"],
            "closed": alarm["closed"],
            "samples": n,
            "peak_phi": alarm["peak_phi"],
            "peak_time": alarm["peak_time"],
            "top_points": top,
            # the point that dominates the alarm now, and its changes
            "point": None if alarm["point"] is None else self.points[alarm["point"]],
            "events": [dict(e) for e in alarm["events"]],
        }


def _merge(events: list, new: list) -> None:
    for event in new:
        if events and events[-1].kind == "updated" and event.kind == "updated":
            events[-1] = event  # only the newest description of an alarm matters
        else:
            events.append(event)


# --------------------------------------------------------------------------
# Scored frames


def frame_points(frame: pd.DataFrame) -> list:
    """The base points of a scored frame, in model order (its flag columns)."""
    return [c[len("flag:"):] for c in frame.columns if c.startswith("flag:")]


def _columns(frame: pd.DataFrame, points: Sequence[str]) -> None:
    missing = [c for c in ("phi", "alarm", "status") if c not in frame.columns]
    missing += [f"{kind}:{p}" for p in points for kind in ("flag", "contrib") if f"{kind}:{p}" not in frame.columns]
    if missing:
        raise InputError(f"the scored frame has no column {missing[0]!r}"
                         + (f" (and {len(missing) - 1} more)" if len(missing) > 1 else ""))
    if not isinstance(frame.index, pd.DatetimeIndex):
        raise InputError("the scored frame must be indexed by its sample times")


def tracker_rows(frame: pd.DataFrame, points: Sequence[str]) -> list:
    """Result rows of a scored frame as the alarm tracker reads them."""
    _columns(frame, points)
    flags = frame[[f"flag:{p}" for p in points]].to_numpy()
    contributions = frame[[f"contrib:{p}" for p in points]].to_numpy(dtype=float)
    return [
        {
            "time": plant_time.format(when),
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


def feed_frame(tracker: AlarmTracker, frame: pd.DataFrame) -> list:
    """``tracker.feed(tracker_rows(frame, tracker.points))``, the same events
    and the same state after, without making a row of every sample.

    While no alarm is open the rule only counts the samples above the limit
    among the last `of`, so the stretches where that count stays below
    `above` are passed over with one NumPy sum; only the samples of an alarm
    and the few before its opening are made rows. A year of samples a minute
    of twenty points, one in a hundred above the limit, takes under half a
    second instead of fourteen (bench/alarm_episodes.py).
    """
    points = tracker.points
    _columns(frame, points)
    rule = tracker.rule
    scored = np.flatnonzero(np.isin(frame["status"].to_numpy(), SCORED_STATUSES))
    if len(scored) == 0:
        return []
    above = frame["alarm"].to_numpy(dtype=bool)[scored]
    phi = frame["phi"].to_numpy(dtype=float)[scored]
    flags = frame[[f"flag:{p}" for p in points]].to_numpy()[scored]
    contributions = frame[[f"contrib:{p}" for p in points]].to_numpy(dtype=float)[scored]
    times = frame.index[scored]
    statuses = frame["status"].to_numpy()[scored]

    def row(k: int) -> dict:
        return {
            "time": plant_time.format(times[k]),
            "phi": phi[k],
            "alarm": bool(above[k]),
            "status": statuses[k],
            "flags": flags[k].tolist(),
            "contributions": contributions[k].tolist(),
        }

    # the count of samples above among the last `of` at every sample of the
    # frame, the recent rows the tracker holds from before counted in
    before = [bool(r["above"]) for r in tracker.recent][-rule.of:]
    marks = np.concatenate([np.asarray(before, dtype=np.int64), above.astype(np.int64)])
    sums = np.concatenate([[0], np.cumsum(marks)])
    ends = np.arange(len(before), len(marks)) + 1
    counts = sums[ends] - sums[np.maximum(ends - rule.of, 0)]
    openings = np.flatnonzero(counts >= rule.above)  # where a closed rule would open

    events: list = []
    k, n = 0, len(scored)
    while k < n:
        if tracker.alarm is None:
            at = np.searchsorted(openings, k)
            if at == len(openings):
                # no opening up to the end: the tracker keeps only the last `of` rows
                tail = [_slim(row(j)) for j in range(max(k, n - rule.of), n)]
                tracker.recent = (tracker.recent + tail)[-rule.of:] if n - k < rule.of else tail
                break
            q = int(openings[at])
            if q > k:
                lead = [_slim(row(j)) for j in range(max(k, q - rule.of + 1), q)]
                kept = rule.of - 1 - len(lead)
                tracker.recent = (tracker.recent[-kept:] if kept > 0 else []) + lead
                k = q
        _merge(events, tracker._step(row(k)))
        k += 1
    return events


def alarm_episodes(frames, rule: Optional[AlarmRule] = None, points: Optional[Sequence[str]] = None) -> list:
    """The alarm episodes of scored samples, oldest first, as the service
    raises them: each the service's description of the alarm (start,
    raised, end, closed, samples, peak_phi, peak_time, top_points, point,
    events) with its
    state, "closed", or "open" for one still open after the last sample.

    `frames` is a scored frame, or scored frames in time order (the windows
    of a backfill, read one at a time); `rule` defaults to the service's;
    `points` to the frame's flag columns.
    """
    if isinstance(frames, pd.DataFrame):
        frames = [frames]
    tracker = None
    episodes: list = []
    last = None
    for frame in frames:
        if tracker is None:
            tracker = AlarmTracker(rule or AlarmRule(), frame_points(frame) if points is None else points)
        index = frame.index
        if isinstance(index, pd.DatetimeIndex) and len(index):
            if not index.is_monotonic_increasing or not index.is_unique or (last is not None and index[0] <= last):
                raise InputError("the scored samples are not in time order: alarm episodes need them oldest first,"
                                 " each time once")
            last = index[-1]
        for event in feed_frame(tracker, frame):
            if event.kind == "closed":
                episodes.append(dict(event.summary, state="closed"))
    if tracker is not None and tracker.alarm is not None:
        episodes.append(dict(tracker.summary(), state="open"))
    return episodes


_TIMES = ("start", "raised", "end", "closed")
_TOP_FIELDS = (("point", "string"), ("flagged", "Int64"), ("mean_contribution", float), ("max_contribution", float))


def episode_table(episodes: Sequence[Mapping]) -> pd.DataFrame:
    """The episodes as one flat table, a row each: start, raised, end,
    closed (times; closed empty for one still open), state, samples,
    peak_phi, peak_time, then top_<k>_point, top_<k>_flagged,
    top_<k>_mean_contribution, top_<k>_max_contribution for k = 1 ..
    TOP_POINTS (empty where an alarm lists fewer points), then
    point_changes: the alarm's point changes, "TIME FROM -> TO" each (TIME
    the sample that confirmed it, FROM "-" for an alarm that had no flagged
    point), joined by "; ", empty for none."""

    def times(key):
        texts = pd.Series([e.get(key) for e in episodes], dtype=object)
        # microseconds, the unit of the scored frames' times
        return pd.to_datetime(texts, format="ISO8601").astype("datetime64[us]")

    columns = {key: times(key) for key in _TIMES}
    columns["state"] = pd.Series([e["state"] for e in episodes], dtype="string")
    columns["samples"] = pd.Series([e["samples"] for e in episodes], dtype="int64")
    columns["peak_phi"] = pd.Series([e["peak_phi"] for e in episodes], dtype=float)
    columns["peak_time"] = times("peak_time")
    for k in range(TOP_POINTS):
        for name, dtype in _TOP_FIELDS:
            values = [e["top_points"][k][name] if k < len(e["top_points"]) else None for e in episodes]
            columns[f"top_{k + 1}_{name}"] = pd.Series(values, dtype=dtype)
    columns["point_changes"] = pd.Series([point_changes_text(e.get("events") or []) for e in episodes], dtype="string")
    return pd.DataFrame(columns)


def point_changes_text(events: Sequence[Mapping]) -> str:
    """An alarm's point changes as one text, "TIME FROM -> TO; ..."."""
    return "; ".join(f"{e['time']} {e['from'] or '-'} -> {e['to']}" for e in events if e.get("kind") == "point_changed")
