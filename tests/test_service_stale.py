"""Stale data: a point that holds one value over many samples, across the
service's periods, or a history that goes on with its last value, is noted
on the overview and in the API, marks its samples in the results the API
serves, and is logged once when it starts and once when it ends; the count
goes on across a restart."""

import logging
from datetime import datetime, timedelta

import morvain
import numpy as np
import pandas as pd
import pytest
import requests

from quorvel_standins import demo_plant
from quorvel_services.service.clock import ManualClock
from quorvel_services.service.config import ConfigError, parse_config
from quorvel_services.service.runner import Service
from quorvel_services.service.stale import StaleSpan, StaleTracker, is_held_note
from quorvel_services.monitoring.quality import check_quality

P = demo_plant.POINTS
MODEL = ("71", "v1")
START, END = datetime(2020, 1, 2, 0, 0), datetime(2020, 1, 2, 2, 59)
#: the history goes on with its last value over these samples, then fresh values return
HELD_FROM, FRESH_AT = datetime(2020, 1, 2, 1, 0), datetime(2020, 1, 2, 1, 40)
STALE_AFTER = 10


def _minute(k):
    return (datetime(2020, 1, 1, 0, 0) + timedelta(minutes=k)).strftime("%Y-%m-%d %H:%M:%S")


@pytest.mark.parametrize(
    "windows, expected, stale_at_end",
    [
        # one value over four samples, carried over two windows: stale from its first sample, still open
        ([[1, 2, 3], [3, 3, 3]], [("A", 2, 5, 3.0, 4, None)], ["A"]),
        # three are not enough
        ([[1, 2, 3], [3, 3, 4]], [], []),
        # the held value changes at the next window's first sample: the span ends there
        ([[5, 5, 5, 5], [6, 7, 8]], [("A", 0, 3, 5.0, 4, None), ("A", 0, 3, 5.0, 4, 4)], []),
        # a missing value ends a run, and is none itself
        ([[5, 5, np.nan, 5, 5], [np.nan] * 5], [], []),
        # two runs within one window, the first ended, the second open
        ([[1, 1, 1, 1, 2, 3, 3, 3, 3, 3]], [("A", 0, 3, 1.0, 4, 4), ("A", 5, 9, 3.0, 5, None)], ["A"]),
    ],
)
def test_a_point_holding_one_value_over_the_samples_of_several_windows_is_stale(windows, expected, stale_at_end):
    state, changes, k = None, [], 0
    for values in windows:
        tracker = StaleTracker(["A", "B"], 4, state)  # a new tracker from the state, as every run makes one
        index = pd.DatetimeIndex([_minute(k + i) for i in range(len(values))])
        changes += tracker.feed(pd.DataFrame({"A": values, "B": np.arange(k, k + len(values), dtype=float)},
                                             index=index))
        state, k = tracker.state(), k + len(values)
    assert changes == [StaleSpan(p, _minute(a), _minute(b), v, n, None if c is None else _minute(c))
                       for p, a, b, v, n, c in expected]
    assert [s.point for s in StaleTracker(["A", "B"], 4, state).stale] == stale_at_end


def test_the_window_s_held_value_notes_are_told_apart():
    index = pd.date_range("2020-01-01", periods=6, freq="min")
    notes = []
    for column in ([1.0] * 6, [1.0, 2.0, 3.0, 3.0, 3.0, 3.0]):
        with pytest.warns(UserWarning) as caught:
            check_quality(np.array([column]).T, index, ["A"])
        notes += [str(w.message) for w in caught]
    assert len(notes) == 2 and all(is_held_note(n) for n in notes)
    assert not is_held_note("3 of 60 samples have missing values and are not scored (status 'missing')")


@pytest.mark.parametrize("stale, interval, after", [(None, 60, 60), (None, 600, 6), (None, 1800, 3), (0, 60, 0),
                                                    (25, 60, 25)])
def test_the_default_is_an_hour_of_samples(tmp_path, stale, interval, after):
    model = {"id": 1, "period": interval, "interval": interval} | ({} if stale is None else {"stale": stale})
    assert parse_config({"models": [model]}, base=tmp_path).models[0].stale_after == after


def test_fewer_samples_than_say_anything_are_refused(tmp_path):
    with pytest.raises(ConfigError, match="stale"):
        parse_config({"models": [{"id": 1, "period": 60, "interval": 60, "stale": 2}]}, base=tmp_path)


@pytest.fixture(scope="module")
def plant(tmp_path_factory):
    """A model of the demo plant, and a history file that holds every point at
    its value of HELD_FROM until FRESH_AT, as a historian does past its data."""
    folder = tmp_path_factory.mktemp("stale")
    normal = demo_plant.simulate("2020-01-01 00:00:00", "2020-01-01 23:59:00")
    morvain.save(*MODEL, morvain.train(normal.values, P), path=folder / "models.sqlite")
    day = demo_plant.simulate(START, END)
    history = pd.DataFrame(day.columns(), index=pd.DatetimeIndex(day.times, name="time"))
    held = (history.index > HELD_FROM) & (history.index < FRESH_AT)
    history.loc[held, :] = history.loc[HELD_FROM].to_numpy()
    history.to_csv(folder / "history.csv", date_format="%Y-%m-%d %H:%M:%S")
    return folder


def _service(plant, results, now):
    raw = {
        "service": {"host": "127.0.0.1", "port": 0},
        "history": {"source": "history.csv"},
        "stores": {"models": "models.sqlite", "results": str(results)},
        "models": [{"id": MODEL[0], "version": MODEL[1], "period": 300, "interval": 60, "window": 300,
                    "start": START.strftime("%Y-%m-%d %H:%M:%S"), "stale": STALE_AFTER}],
    }
    return Service(parse_config(raw, base=plant), clock=ManualClock(now))


def _api(svc, path, **params):
    url = svc.start_server()
    try:
        return requests.get(f"{url}{path}", params=params, timeout=10).json()
    finally:
        svc.stop_server()


def test_a_history_that_goes_on_with_its_last_value_is_stale_until_fresh_values_return(plant, tmp_path, caplog):
    results = tmp_path / "results.sqlite"
    svc = _service(plant, results, START)
    with caplog.at_level(logging.INFO, logger="quorvel.service"):
        # into the held span, far enough for the count to pass STALE_AFTER
        svc.scheduler.loop(until=HELD_FROM + timedelta(minutes=STALE_AFTER + 10))
        overview = _api(svc, "/api/models")["models"][0]
        assert overview["quality"] == "stale" and overview["stale_after"] == STALE_AFTER
        assert {p["point"] for p in overview["stale_points"]} == set(P)
        assert all(p["since"] == HELD_FROM.strftime("%Y-%m-%d %H:%M:%S") for p in overview["stale_points"])
        assert "stale data" in overview["last_note"] and "last value" in overview["last_note"]

        # a restart inside the held span goes on counting, and tells nothing again
        svc = _service(plant, results, svc.scheduler.clock.now())
        svc.scheduler.loop(until=END)

    messages = [r.getMessage() for r in caplog.records]
    started = [m for m in messages if "stale data:" in m]
    ended = [m for m in messages if "stale data ended" in m]
    assert len(started) == 1 and len(ended) == 1, messages
    assert f"every point from {FRESH_AT:%Y-%m-%d %H:%M:%S}" in ended[0]
    # while stale, the windows' own held-value notes are not logged every period
    between = messages[messages.index(started[0]) + 1:messages.index(ended[0])]
    assert not [m for m in between if is_held_note(m)]

    assert svc.scheduler.status[MODEL[0]].quality == "ok" and svc.scheduler.status[MODEL[0]].stale_points == []
    served = _api(svc, "/api/results", model=MODEL[0])
    marked = [t for t, note in zip(served["time"], served["quality"]) if note is not None]
    assert marked[0] == f"{HELD_FROM:%Y-%m-%d %H:%M:%S}" and marked[-1] == f"{FRESH_AT - timedelta(minutes=1):%Y-%m-%d %H:%M:%S}"
    assert len(marked) == (FRESH_AT - HELD_FROM) // timedelta(minutes=1)
    note = served["quality"][served["time"].index(marked[0])]
    assert note.startswith("stale: ") and set(note[len("stale: "):].split(", ")) == set(P)
    assert set(served["status"]) == {"ok"}  # the status keeps its meaning: every sample was scored
    assert {s["point"] for s in served["stale"]} == set(P)
    assert all(s["closed"] == f"{FRESH_AT:%Y-%m-%d %H:%M:%S}" for s in served["stale"])
