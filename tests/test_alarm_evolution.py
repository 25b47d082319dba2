"""An open alarm follows its dominant point: another point that dominates
the rule's `switch` scored samples in a row is an event of the alarm, which
the service stores, logs, tells and serves, and which `run` and the backfill
list with the episode."""

import json
import logging
from datetime import datetime

import morvain
import numpy as np
import pandas as pd
import pytest
import requests

from quorvel_standins import demo_plant
from quorvel_services.errors import InputError
from quorvel_services.monitoring import score_span
from quorvel_services.monitoring.alarms import (
    DEFAULT_SWITCH,
    AlarmRule,
    AlarmTracker,
    alarm_episodes,
    episode_table,
    parse_rule,
)
from quorvel_services.monitoring.window import result_frame
from quorvel_services.service.clock import ManualClock
from quorvel_services.service.config import ConfigError, parse_config
from quorvel_services.service.runner import Service
from quorvel_services.service.scheduler import Backend

POINTS = ["A", "B", "C"]


def frame(marks, start="2020-06-11 10:00:00"):
    """A scored frame from marks, a sample a minute: "." normal, "a"/"b"/"c"
    above the limit with that point dominating (flagged, largest
    contribution; "B" flagged too, smaller), "x" above the limit with no
    point flagged, "m" not scored."""
    n = len(marks)
    above = np.array([c not in ".m" for c in marks])
    flags = np.zeros((n, 3), dtype=np.int64)
    contributions = np.full((n, 3), 0.1)
    for k, c in enumerate(marks):
        if c in "abc":
            j = "abc".index(c)
            flags[k, j], contributions[k, j] = 1, 5.0
            flags[k, 1], contributions[k, 1] = 1, max(contributions[k, 1], 1.0)
    phi = np.where(above, 2.0, 0.5)
    status = ["missing" if c == "m" else "ok" for c in marks]
    index = pd.date_range(start, periods=n, freq="min", name="time")
    numbers = {"T2": phi, "Q": phi, "phi": phi, "limit": 1.0, "alarm": above, "status": status}
    return result_frame(index, numbers, flags, contributions, POINTS)


def changes(episode):
    return [(e["from"], e["to"], e["since"][11:16], e["time"][11:16]) for e in episode["events"]]


@pytest.mark.parametrize(
    "marks, switch, expected",
    [
        # the alarm opens on A; C dominates three in a row: a change at the third
        ("aaa" + "ccc", 3, [("A", "C", "10:03", "10:05")]),
        # one short: no change
        ("aaa" + "cc", 3, []),
        # a sample of A breaks C's run
        ("aaa" + "cc" + "a" + "cc", 3, []),
        # samples with nothing flagged, and samples not scored, neither count nor break
        ("aaa" + "cxc" + "mc", 3, [("A", "C", "10:03", "10:07")]),
        # and back: two changes
        ("aaa" + "ccc" + "aaa", 3, [("A", "C", "10:03", "10:05"), ("C", "A", "10:06", "10:08")]),
        # an alarm opened without a flagged point gets one
        ("xxx" + "bb", 2, [(None, "B", "10:03", "10:04")]),
        # the default persistence: nine samples of C are not enough, ten are
        ("aaa" + "c" * (DEFAULT_SWITCH - 1), DEFAULT_SWITCH, []),
        ("aaa" + "c" * DEFAULT_SWITCH, DEFAULT_SWITCH, [("A", "C", "10:03", f"10:{2 + DEFAULT_SWITCH:02d}")]),
    ],
)
def test_another_point_that_dominates_switch_samples_in_a_row_changes_the_alarm_s_point(marks, switch, expected):
    (episode,) = alarm_episodes(frame(marks), AlarmRule(switch=switch))
    assert changes(episode) == expected
    assert episode["point"] == (expected[-1][1] if expected else ("A" if marks[0] == "a" else None))
    table = episode_table([episode])
    texts = [f"2020-06-11 {c[3]}:00 {c[0] or '-'} -> {c[1]}" for c in expected]
    assert table["point_changes"].tolist() == ["; ".join(texts)]


def test_the_tracker_tells_the_change_as_an_event_of_the_open_alarm_and_resumes_it_from_its_state():
    rule = AlarmRule(switch=3)
    rows = frame("aaa" + "cc" + "c" + "....." + ".")
    tracker = AlarmTracker(rule, POINTS)
    events = [e for e in alarm_events(tracker, rows.iloc[:5])]
    # a restart between two samples of C's run: the run goes on from the state
    resumed = AlarmTracker(rule, POINTS, json.loads(json.dumps(tracker.state())))
    events += alarm_events(resumed, rows.iloc[5:])
    assert [e.kind for e in events if e.kind != "updated"] == ["opened", "point_changed", "closed"]
    changed = next(e for e in events if e.kind == "point_changed")
    assert changed.summary["events"][-1] == {"kind": "point_changed", "time": "2020-06-11 10:05:00",
                                             "since": "2020-06-11 10:03:00", "from": "A", "to": "C"}
    assert changed.summary["point"] == "C" and events[-1].summary["events"] == changed.summary["events"]


def alarm_events(tracker, rows):
    from quorvel_services.monitoring.alarms import feed_frame

    return feed_frame(tracker, rows)


def test_the_state_of_a_tracker_that_did_not_follow_points_is_taken_up_with_its_most_flagged_point():
    rule = AlarmRule(switch=2)
    tracker = AlarmTracker(rule, POINTS)
    alarm_events(tracker, frame("aaa"))
    old = tracker.state()
    for key in ("dominant", "point", "candidate", "events"):
        del old["alarm"][key]
    resumed = AlarmTracker(rule, POINTS, json.loads(json.dumps(old)))
    assert resumed.summary()["point"] == "A" and resumed.summary()["events"] == []
    events = alarm_events(resumed, frame("cc", start="2020-06-11 10:03:00"))
    assert [e.kind for e in events if e.kind != "updated"] == ["point_changed"] and resumed.summary()["point"] == "C"


@pytest.mark.parametrize("text, rule", [("3/5/5", AlarmRule(3, 5, 5)), ("3/5/5/4", AlarmRule(3, 5, 5, 4)),
                                        (f"3/5/5/{DEFAULT_SWITCH}", AlarmRule())])
def test_the_rule_s_text_takes_the_persistence_as_a_fourth_number(text, rule):
    assert parse_rule(text) == rule and parse_rule(str(rule)) == rule
    assert str(AlarmRule()) == "3/5/5"  # the default's text is the one it always was


@pytest.mark.parametrize("text", ["3/5/5/0", "3/5/5/1/2", "3/5/5/x"])
def test_a_persistence_that_is_none_is_refused(text):
    with pytest.raises(InputError):
        parse_rule(text, "--alarm-rule")


def test_the_service_s_configuration_takes_the_persistence(tmp_path):
    def parsed(alarm):
        raw = {"models": [{"id": 1, "period": 60, "interval": 60, "alarm": alarm}]}
        return parse_config(raw, base=tmp_path).models[0].alarm

    assert parsed({"switch": 4}) == AlarmRule(switch=4) and parsed({}).switch == DEFAULT_SWITCH
    with pytest.raises(ConfigError, match="switch"):
        parsed({"switch": 0})


# --------------------------------------------------------------------------
# A bias, and while its alarm is open a drift on another point that takes over

P = demo_plant.POINTS
MODEL = ("61", "v1")
START, END = datetime(2020, 1, 2, 0, 0), datetime(2020, 1, 2, 5, 59)
BIAS = demo_plant.Bias(P[5], "2020-01-02 02:00:00", 3.0)
DRIFT = demo_plant.Drift(P[3], "2020-01-02 03:00:00", 4.0)


@pytest.fixture(scope="module")
def plant(tmp_path_factory):
    folder = tmp_path_factory.mktemp("evolution")
    normal = demo_plant.simulate("2020-01-01 00:00:00", "2020-01-01 23:59:00")
    morvain.save(*MODEL, morvain.train(normal.values, P), path=folder / "models.sqlite")
    day = demo_plant.simulate(START, END, faults=[BIAS, DRIFT])
    history = pd.DataFrame(day.columns(), index=pd.DatetimeIndex(day.times, name="time"))
    history.to_csv(folder / "history.csv", date_format="%Y-%m-%d %H:%M:%S")
    return folder


class Notified:
    """What the service's notifier was handed to tell."""

    def __init__(self, notifier):
        self.events = []
        offer = notifier._offer

        def recorded(name, model_id, version, now, **content):
            self.events.append((name, content))
            return offer(name, model_id, version, now, **content)

        notifier._offer = recorded


def test_one_alarm_with_one_point_change_in_the_service_the_api_and_the_episodes(plant, tmp_path, caplog):
    raw = {
        "service": {"host": "127.0.0.1", "port": 0},
        "stores": {"models": str(plant / "models.sqlite"), "results": str(tmp_path / "results.sqlite")},
        "models": [{"id": MODEL[0], "version": MODEL[1], "period": 3600, "interval": 60, "window": 3600,
                    "start": START.strftime("%Y-%m-%d %H:%M:%S")}],
    }
    cfg = parse_config(raw, base=plant)
    backend = Backend(cfg.models_store, tmp_path / "results.sqlite", source=str(plant / "history.csv"))
    svc = Service(cfg, clock=ManualClock(START), backend=backend)
    told = Notified(svc.scheduler.notifier)
    with caplog.at_level(logging.INFO, logger="quorvel.service"):
        svc.scheduler.loop(until=END.replace(minute=59, second=59))

    (alarm,) = svc.store.alarms(MODEL[0])
    (change,) = alarm["events"]
    assert alarm["state"] == "open" and alarm["start"] == "2020-01-02 02:00:00"
    assert (change["kind"], change["from"], change["to"]) == ("point_changed", BIAS.point, DRIFT.point)
    assert "2020-01-02 03:00:00" < change["since"] <= change["time"] and alarm["point"] == DRIFT.point

    # equal to the episodes of the stored samples and of `run`'s road over the same history
    description = morvain.show(*MODEL, path=plant / "models.sqlite").description
    stored = svc.backend.read(*MODEL, None, None)
    ran = score_span(description, START, stored.index[-1].to_pydatetime(), 60, str(plant / "history.csv")).frame
    keys = ("start", "raised", "end", "closed", "samples", "peak_phi", "top_points", "point", "events")
    for scored in (stored, ran):
        (episode,) = alarm_episodes(scored, cfg.models[0].alarm)
        assert {k: episode[k] for k in keys} == {k: alarm[k] for k in keys}
    assert episode_table([episode])["point_changes"].tolist() == [f"{change['time']} {BIAS.point} -> {DRIFT.point}"]

    # logged once, and handed to the notifications as alarm_point_changed
    logged = [r.getMessage() for r in caplog.records if "dominant point changed" in r.getMessage()]
    assert logged == [f"model {MODEL[0]}: alarm of {alarm['start']}: its dominant point changed from {BIAS.point} to "
                      f"{DRIFT.point} at {change['time']} (dominant since {change['since']})"]
    (point_changed,) = [content for name, content in told.events if name == "alarm_point_changed"]
    assert point_changed["alarm"]["events"] == [change] and point_changed["alarm"]["point"] == DRIFT.point

    # and served by the API, on loopback
    url = svc.start_server()
    try:
        (served,) = requests.get(f"{url}/api/alarms", params={"model": MODEL[0]}, timeout=10).json()["alarms"]
        overview = requests.get(f"{url}/api/models", timeout=10).json()["models"][0]
    finally:
        svc.stop_server()
    assert served["events"] == [change] and served["point"] == DRIFT.point
    assert overview["alarm_rule"]["switch"] == DEFAULT_SWITCH


def test_an_alarm_stored_before_alarms_had_events_reads_without_them(tmp_path):
    from quorvel_services.service.service_store import ServiceStore

    store = ServiceStore(tmp_path / "results.sqlite")
    with store._connect() as conn:
        conn.execute("INSERT INTO service_alarms (model_id, version, start, raised, samples, top_points)"
                     " VALUES ('1', 'v1', '2020-01-02 02:00:00', '2020-01-02 02:02:00', 3, '[]')")
    (alarm,) = store.alarms("1")
    assert alarm["point"] is None and alarm["events"] == [] and alarm["top_points"] == []
