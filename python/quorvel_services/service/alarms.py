"""The alarm rule: a persistence test over the scored samples of one model.

A single sample above the limit is no alarm: a 99 % limit lets one normal
sample in a hundred through. An alarm opens when `above` of the last `of`
scored samples are above the limit (3 of 5 by default) and closes after
`clear` normal samples in a row. Samples that were not scored (status
"missing") neither count as above nor break a normal run.

The tracker is a pure state machine over result rows in time order; its
state is a small JSON-able dict, so the service can keep it in the results
store next to the alarms and resume exactly where it stopped.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Iterable, Mapping, Optional

from quorvel_services.service.config import AlarmRule

__all__ = ["AlarmEvent", "AlarmTracker", "TOP_POINTS"]

#: How many of the most flagged points an alarm lists.
TOP_POINTS = 5


@dataclass
class AlarmEvent:
    """What the tracker did: kind is "opened", "updated" or "closed"; summary
    is the alarm's description as the store keeps it."""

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

    def state(self) -> dict:
        return {"points": self.points, "recent": self.recent, "normal_run": self.normal_run, "alarm": self.alarm}

    def feed(self, rows: Iterable[Mapping]) -> list:
        events = []
        for row in rows:
            if row["status"] != "ok":
                continue
            event = self._step(row)
            if event is not None:
                if events and events[-1].kind == "updated" and event.kind == "updated":
                    events[-1] = event  # only the newest description of an alarm matters
                else:
                    events.append(event)
        return events

    def _step(self, row: Mapping) -> Optional[AlarmEvent]:
        slim = {
            "time": row["time"],
            "above": bool(row["alarm"]),
            "phi": float(row["phi"]),
            "flags": [int(v) for v in row["flags"]],
            "contributions": [float(v) for v in row["contributions"]],
        }
        self.recent = (self.recent + [slim])[-self.rule.of :]
        if self.alarm is None:
            if sum(r["above"] for r in self.recent) < self.rule.above:
                return None
            self.alarm = _new_alarm(self.points)
            first = next(k for k, r in enumerate(self.recent) if r["above"])
            for earlier in self.recent[first:]:
                self._count(earlier)
            self.alarm["start"] = self.recent[first]["time"]
            self.alarm["raised"] = slim["time"]
            self.normal_run = 0
            return AlarmEvent("opened", self.summary())
        self._count(slim)
        if slim["above"]:
            self.normal_run = 0
            return AlarmEvent("updated", self.summary())
        self.normal_run += 1
        if self.normal_run < self.rule.clear:
            return AlarmEvent("updated", self.summary())
        self.alarm["closed"] = slim["time"]
        event = AlarmEvent("closed", self.summary())
        self.alarm = None
        self.normal_run = 0
        return event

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
        }
