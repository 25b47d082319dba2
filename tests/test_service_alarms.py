"""The alarm rule on hand-made sample sequences: when an alarm opens and
closes, where it starts, what it blames, and that its state survives a
restart."""

import json

import pytest

from quorvel_services.service.alarms import AlarmTracker
from quorvel_services.service.config import AlarmRule

POINTS = ["A", "B", "C"]


def rows(pattern, start_minute=0):
    """One row a minute: "x" above the limit (blaming B), "." normal, "m" not scored."""
    out = []
    for k, mark in enumerate(pattern):
        above = mark == "x"
        out.append(
            {
                "time": f"2020-06-11 10:{start_minute + k:02d}:00",
                "phi": 3.0 + start_minute + k if above else 0.5,
                "alarm": above,
                "status": "missing" if mark == "m" else "ok",
                "flags": [0, 1, 0] if above else [0, 0, 0],
                "contributions": [0.1, 2.0, 0.3] if above else [0.1, 0.1, 0.1],
            }
        )
    return out


def kinds(events):
    return [e.kind for e in events]


@pytest.mark.parametrize(
    "pattern, opened_at, start",
    [
        ("xx.x", 3, "10:00"),  # fewer than five samples so far, three of them above
        ("x...x...x", None, None),  # never 3 of any 5
        ("x.x.x", 4, "10:00"),
        (".xxx", 3, "10:01"),
        ("x.mmx.x", 6, "10:00"),  # samples not scored count for nothing
        ("x...xx.x", 7, "10:04"),  # the first above-limit sample among the last five
    ],
)
def test_three_of_five_opens_the_alarm_at_the_first_deviating_sample(pattern, opened_at, start):
    tracker = AlarmTracker(AlarmRule(), POINTS)
    events = tracker.feed(rows(pattern))
    if opened_at is None:
        assert events == [] and tracker.alarm is None
        return
    assert events[0].kind == "opened"
    assert events[0].summary["start"] == f"2020-06-11 {start}:00"
    assert events[0].summary["raised"] == f"2020-06-11 10:{opened_at:02d}:00"


def test_it_closes_after_a_run_of_normal_samples_and_names_the_blamed_point():
    tracker = AlarmTracker(AlarmRule(above=3, of=5, clear=5), POINTS)
    events = tracker.feed(rows("xxx....x....."))
    assert kinds(events) == ["opened", "updated", "closed"]
    closed = events[-1].summary
    # the normal run of four after 10:02 did not close it; the one after 10:07 did
    assert (closed["start"], closed["end"], closed["closed"]) == (
        "2020-06-11 10:00:00",
        "2020-06-11 10:07:00",
        "2020-06-11 10:12:00",
    )
    assert closed["samples"] == 13 and closed["peak_time"] == "2020-06-11 10:07:00"
    (top,) = closed["top_points"]
    assert top["point"] == "B" and top["flagged"] == 4 and top["max_contribution"] == 2.0


def test_the_state_taken_to_json_and_back_goes_on_where_it_stopped():
    whole = AlarmTracker(AlarmRule(), POINTS)
    expected = whole.feed(rows("x.x.x...x....."))
    first = AlarmTracker(AlarmRule(), POINTS)
    events = first.feed(rows("x.x.x..."))
    second = AlarmTracker(AlarmRule(), POINTS, json.loads(json.dumps(first.state())))
    events += second.feed(rows("x.....", start_minute=8))
    assert [e.summary for e in events if e.kind != "updated"] == [
        e.summary for e in expected if e.kind != "updated"
    ]
    assert expected[-1].summary == events[-1].summary


def test_a_state_of_other_points_is_not_taken_over():
    first = AlarmTracker(AlarmRule(), POINTS)
    first.feed(rows("xxx"))
    other = AlarmTracker(AlarmRule(), ["A", "B", "D"], first.state())
    assert other.alarm is None and other.recent == []
