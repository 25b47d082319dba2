"""The time the service goes by: a clock set ahead is checked against the time
elapsed and not believed, progress ahead of the clock is a fault that never
scores a sample twice, and scoring goes on when the clock is right again.

The clock is the manual one: `set` sets its time of day as someone setting
a machine's clock does, and the elapsed time moves only with the waits.
"""

import threading
from datetime import datetime

import pytest

from quorvel_services.service.clock import ClockWatch, ManualClock
from helpers import free_host
from service_helpers import (  # noqa: F401 (historian_settings_restored is autouse)
    DAY_START,
    MODEL_ID,
    advance,
    config,
    historian,
    historian_settings_restored,
    minutes,
    service,
    shared_plant,
    stored_times,
)

FIRST_TICK = datetime(2020, 6, 11, 8, 44)
AHEAD = datetime(2030, 6, 11, 10, 0)  # years ahead of the plant's time
HOUR = 3600


@pytest.fixture
def plant(tmp_path_factory):
    return shared_plant(tmp_path_factory)


def at(hour, minute=0):
    return datetime(2020, 6, 11, hour, minute)


@pytest.mark.parametrize(
    "steps, doubted_now",
    [
        # the clock waits 300 s, then its time of day is set (or not); the
        # time gone by when the clock is not believed (None: it is)
        ([None], None),
        ([at(11, 5)], None),  # a daylight-saving hour ahead is within the bound
        ([AHEAD], at(10, 5)),
        ([at(12, 30)], at(10, 5)),  # two and a half hours ahead of the elapsed time
        ([AHEAD, at(10, 10)], None),  # put right again
        ([at(7), at(10, 10)], None),  # set back, then forward to where it would have been
        ([at(7), AHEAD], at(7, 5)),
    ],
)
def test_the_clock_is_believed_within_its_bound_of_the_time_elapsed(steps, doubted_now):
    clock = ManualClock(at(10))
    watch = ClockWatch(clock, max_step_s=2 * HOUR)
    assert watch.now() == at(10)
    for setting in steps:
        clock.wait(threading.Event(), 300)
        if setting is not None:
            clock.set(setting)
        now = watch.now()
    if doubted_now is None:
        assert now == clock.now() and watch.doubt is None
    else:
        assert now == doubted_now
        assert watch.doubt.startswith(f"clock: the clock jumped to {clock.now():%Y-%m-%d %H:%M:%S}")


def clock_entries(svc):
    return [g for g in svc.store.gaps(MODEL_ID) if g["kind"] == "clock"]


def test_a_clock_set_years_ahead_for_a_while_and_back_again_scores_every_sample_once(plant, tmp_path):
    host = free_host()
    svc = service(config(plant, tmp_path / "results.sqlite", host), DAY_START)
    clock = svc.scheduler.clock
    with historian(plant, host):
        advance(svc, at(10))
        clock.set(AHEAD)
        advance(svc, at(10, 10))  # two runs with the clock in 2030, by the time elapsed
        status = svc.scheduler.status[MODEL_ID]
        assert status.state == "fault" and status.last_error.startswith("clock: the clock jumped to 2030-06-11")
        # nothing given up, nothing of 2030 scored, the progress where the plant is
        assert stored_times(svc) == minutes(FIRST_TICK, at(10, 10))
        assert svc.store.progress(MODEL_ID, status.version)[0] == at(10, 10)
        (entry,) = clock_entries(svc)
        assert not entry["resolved"] and entry["attempts"] == 2
        clock.set(at(10, 10))
        advance(svc, at(11))
    assert stored_times(svc) == minutes(FIRST_TICK, at(11))
    assert svc.scheduler.status[MODEL_ID].state == "ok"
    assert [g["kind"] for g in svc.store.gaps(MODEL_ID)] == ["clock"] and clock_entries(svc)[0]["resolved"]


def test_a_clock_set_back_waits_for_its_results_and_never_scores_one_twice(plant, tmp_path, monkeypatch):
    host = free_host()
    svc = service(config(plant, tmp_path / "results.sqlite", host), DAY_START)
    with historian(plant, host):
        advance(svc, at(12))
        alarms = svc.store.alarms(MODEL_ID)
        scored = []
        score = svc.backend.score

        def counted(description, start, end, interval_s, *more):
            scored.append(start)
            return score(description, start, end, interval_s, *more)

        monkeypatch.setattr(svc.backend, "score", counted)
        svc.scheduler.clock.set(at(11))
        advance(svc, at(11, 30))
        status = svc.scheduler.status[MODEL_ID]
        assert status.state == "fault" and "ahead of the clock" in status.last_error
        assert "set back" in status.last_error
        assert scored == [] and svc.store.alarms(MODEL_ID) == alarms
        (entry,) = clock_entries(svc)
        assert not entry["resolved"]
        advance(svc, at(12, 30))
    assert stored_times(svc) == minutes(FIRST_TICK, at(12, 30))
    assert min(scored) == at(12, 1)
    assert svc.scheduler.status[MODEL_ID].state == "ok" and clock_entries(svc)[0]["resolved"]


def test_progress_made_under_a_clock_set_ahead_at_the_start_resumes_with_the_samples_missing(plant, tmp_path):
    host = free_host()
    cfg = config(plant, tmp_path / "results.sqlite", host)
    with historian(plant, host):
        advance(service(cfg, DAY_START), at(10))
        # restarted with the clock already wrong: nothing tells it from years of downtime
        later = service(cfg, AHEAD)
        advance(later, AHEAD)
        (skipped,) = [g for g in later.store.gaps(MODEL_ID) if g["kind"] == "skipped"]
        assert skipped["start"] == "2020-06-11 10:01:00"
        later.scheduler.clock.set(at(10, 5))
        advance(later, at(11))
    status = later.scheduler.status[MODEL_ID]
    assert status.state == "fault" and "scored under a clock set ahead" in status.last_error
    # the plant's samples since 10:00 are scored, and the 2030 ones stay where they are
    assert [t for t in stored_times(later) if t.year == 2020] == minutes(FIRST_TICK, at(11))
    assert status.last_scored == "2020-06-11 11:00:00"
    # what the clock in 2030 gave up is scored now
    (skipped,) = [g for g in later.store.gaps(MODEL_ID) if g["kind"] == "skipped"]
    assert skipped["resolved"]
