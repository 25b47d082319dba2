"""The service's scheduler over the demo plant, on a manual clock: a simulated
day with its faults, the historian stopped and misbehaving, restarts with
catch-up, and models that fail beside models that work.

Everything is real but the clock: the project's historian on loopback, the
demo's model in a morvain store, the scoring, and SQLite result stores.
"""

import dataclasses
import time
from datetime import datetime, timedelta

import morvain
import numpy as np
import pytest
from werkzeug.wrappers import Response

from quorvel_standins import demo, demo_plant
from quorvel_standins.historian import HistorianApp
from quorvel_services.monitoring import fetch_window, score_window
from helpers import free_host
from service_helpers import (
    BIAS_POINT,
    BIAS_START,
    DAY_END,
    DAY_START,
    MODEL_ID,
    ThreadedServer,
    advance,
    config,
    historian,
    historian_settings_restored,  # noqa: F401 (autouse)
    minutes,
    service,
    shared_plant,
    stored_times,
)

FIRST_TICK = datetime(2020, 6, 11, 8, 44)  # the first whole minute of the monitored day


@pytest.fixture
def plant(tmp_path_factory):
    return shared_plant(tmp_path_factory)


def at(hour, minute=0, day=11):
    return datetime(2020, 6, day, hour, minute)


def test_a_simulated_day_scores_every_sample_once_and_raises_the_bias_alarm(plant, tmp_path):
    host = free_host()
    svc = service(config(plant, tmp_path / "results.sqlite", host), DAY_START)
    with historian(plant, host):
        advance(svc, DAY_END)

    # the last run of the day is at 08:40, on the five-minute grid of the period
    assert stored_times(svc) == minutes(FIRST_TICK, at(8, 40, day=12))
    assert svc.store.gaps() == []
    assert svc.scheduler.status[MODEL_ID].state == "ok"

    alarms = sorted(svc.store.alarms(MODEL_ID), key=lambda a: a["start"])
    before = [a for a in alarms if a["start"] < BIAS_START.strftime("%Y-%m-%d %H:%M:%S")]
    bias = [a for a in alarms if a not in before]
    # the bias holds to the end of the day: one alarm, open, that blames the biased thermometer
    assert len(bias) == 1
    (alarm,) = bias
    assert alarm["state"] == "open" and not alarm["acknowledged"]
    assert datetime.strptime(alarm["start"], "%Y-%m-%d %H:%M:%S") - BIAS_START < timedelta(minutes=3)
    assert alarm["top_points"][0]["point"] == BIAS_POINT
    # the morning's odd samples above a 99 % limit are short alarms that closed again
    assert len(before) <= 3 and all(a["state"] == "closed" for a in before)


def test_the_historian_stopped_mid_run_leaves_a_gap_that_the_next_runs_fill(plant, tmp_path):
    host = free_host()
    svc = service(config(plant, tmp_path / "results.sqlite", host), DAY_START)
    with historian(plant, host):
        advance(svc, at(10))
    advance(svc, at(11))  # twelve runs with nobody answering

    status = svc.scheduler.status[MODEL_ID]
    assert status.state == "fault" and status.last_error.startswith("historian unreachable")
    (gap,) = svc.store.gaps(MODEL_ID)
    assert gap["reason"].startswith("historian unreachable") and not gap["resolved"]
    assert (gap["start"], gap["end"], gap["attempts"]) == ("2020-06-11 10:01:00", "2020-06-11 11:00:00", 12)
    assert stored_times(svc) == minutes(FIRST_TICK, at(10))

    with historian(plant, host):
        advance(svc, at(12))
    assert stored_times(svc) == minutes(FIRST_TICK, at(12))
    (gap,) = svc.store.gaps(MODEL_ID)
    assert gap["resolved"]
    assert svc.scheduler.status[MODEL_ID].state == "ok"


def test_a_restart_catches_up_without_duplicating_or_losing(plant, tmp_path):
    host = free_host()
    cfg = config(plant, tmp_path / "results.sqlite", host)
    first = service(cfg, DAY_START)
    with historian(plant, host):
        advance(first, at(12))
        # down from 12:00 to 18:00; the new process finds its progress in the results store
        second = service(cfg, at(18))
        advance(second, at(18))
    assert stored_times(second) == minutes(FIRST_TICK, at(18))
    assert second.scheduler.status[MODEL_ID].scored_last_run == 6 * 60
    assert second.store.gaps() == []


def test_a_run_cut_between_results_and_progress_is_scored_again_once(plant, tmp_path, monkeypatch):
    host = free_host()
    svc = service(config(plant, tmp_path / "results.sqlite", host), DAY_START)
    with historian(plant, host):
        advance(svc, at(10))
        record = svc.store.record_scored
        calls = []

        def cut_once(*args, **kwargs):
            # the results of the window are stored, its progress is not: as if killed in between
            calls.append(args)
            if len(calls) == 1:
                raise OSError("killed")
            return record(*args, **kwargs)

        monkeypatch.setattr(svc.store, "record_scored", cut_once)
        advance(svc, at(10, 30))
    assert stored_times(svc) == minutes(FIRST_TICK, at(10, 30))


def test_catch_up_is_bounded_and_what_lies_beyond_is_a_gap(plant, tmp_path):
    host = free_host()
    cfg = config(plant, tmp_path / "results.sqlite", host, service={"max_catchup": 7200})
    with historian(plant, host):
        advance(service(cfg, DAY_START), at(10))
        later = service(cfg, at(16))
        advance(later, at(16))
    assert stored_times(later) == minutes(FIRST_TICK, at(10)) + minutes(at(14), at(16))
    (gap,) = later.store.gaps(MODEL_ID)
    assert (gap["start"], gap["end"]) == ("2020-06-11 10:01:00", "2020-06-11 13:59:00")
    assert gap["reason"].startswith("skipped") and not gap["resolved"]


class Misbehaving:
    """The project's historian, until told to answer badly."""

    def __init__(self, plant):
        self.real = HistorianApp(plant / demo.PLANT_STORE)
        self.mode = None

    def __call__(self, environ, start_response):
        if self.mode == "garbage":
            return Response("<html>proxy error</html>", content_type="text/html")(environ, start_response)
        if self.mode == "slow":
            time.sleep(1.0)
        return self.real(environ, start_response)


@pytest.mark.parametrize(
    "mode, reason",
    [("garbage", "historian answered garbage"), ("slow", "historian slow")],
)
def test_a_misbehaving_historian_is_a_gap_with_its_reason_and_is_retried(plant, tmp_path, mode, reason):
    host = free_host()
    app = Misbehaving(plant)
    svc = service(config(plant, tmp_path / "results.sqlite", host, timeout=0.3), DAY_START)
    with ThreadedServer(app, host):
        advance(svc, at(9))
        app.mode = mode
        advance(svc, at(9, 10))
        (gap,) = svc.store.gaps(MODEL_ID)
        assert gap["reason"].startswith(reason), gap["reason"]
        assert gap["attempts"] == 2 and svc.scheduler.status[MODEL_ID].state == "fault"
        app.mode = None
        advance(svc, at(9, 30))
    assert stored_times(svc) == minutes(FIRST_TICK, at(9, 30))
    assert all(g["resolved"] for g in svc.store.gaps(MODEL_ID))


def test_a_missing_or_failing_model_does_not_stop_the_others(plant, tmp_path):
    host = free_host()
    models = tmp_path / "models.sqlite"
    models.write_bytes((plant / demo.MODEL_STORE).read_bytes())
    # a model of points this historian does not have: each of its runs raises
    rng = np.random.default_rng(5)
    record = morvain.train(rng.standard_normal((200, 3)), point_names=["NOPE:A", "NOPE:B", "NOPE:C"], K=1)
    morvain.save(5000, "v1", morvain.describe(record), path=models)
    base = {"period": 300, "interval": 60, "window": 3600, "start": "2020-06-11 08:43:34"}
    cfg = config(
        plant,
        tmp_path / "results.sqlite",
        host,
        models=[{"id": 999, **base}, {"id": 5000, **base}, {"id": 4356, "version": demo.VERSION, **base}],
    )
    cfg = dataclasses.replace(cfg, models_store=models)
    svc = service(cfg, DAY_START)
    with historian(plant, host):
        advance(svc, at(10))
    assert stored_times(svc) == minutes(FIRST_TICK, at(10))
    assert svc.scheduler.status["4356"].state == "ok"
    for model_id, reason in (("999", "model not available"), ("5000", "historian refused a request")):
        (gap,) = svc.store.gaps(model_id)
        assert gap["reason"].startswith(reason), gap["reason"]
        assert gap["attempts"] == 16 and svc.scheduler.status[model_id].state == "fault"
    assert "NOPE:A" in svc.store.gaps("5000")[0]["reason"]  # the point the historian does not know


def test_a_lagged_model_loses_no_sample_at_the_seams_of_its_windows(plant, tmp_path):
    host = free_host()
    models = tmp_path / "models.sqlite"
    training = demo._training_matrix(plant / demo.PLANT_STORE)
    record = morvain.train(training, point_names=list(demo_plant.POINTS), share=0.9, lags=2)
    morvain.save(4400, "lagged", morvain.describe(record), path=models)
    # windows of 20 minutes, so two hours take six calls, each starting two samples early
    model = {"id": 4400, "version": "lagged", "period": 1200, "interval": 60, "window": 1200,
             "start": "2020-06-11 08:43:34"}
    cfg = dataclasses.replace(config(plant, tmp_path / "results.sqlite", host, models=[model]), models_store=models)
    svc = service(cfg, DAY_START)
    with historian(plant, host):
        advance(svc, at(10, 44))
        whole = score_window(
            morvain.show(4400, "lagged", path=models).description,
            fetch_window(list(demo_plant.POINTS), at(8, 42), at(10, 40), 60),
        )
    stored = svc.backend.read("4400", "lagged", None, None)
    assert [t.to_pydatetime() for t in stored.index] == minutes(FIRST_TICK, at(10, 40))
    np.testing.assert_allclose(stored["phi"].to_numpy(), whole["phi"].to_numpy(), rtol=1e-12)


@pytest.mark.parametrize("processes, ahead", [("0", "4"), ("0", "0"), ("2", "0")])
def test_windows_fetched_ahead_are_the_ones_asked_for_and_score_the_same(plant, tmp_path, monkeypatch, processes,
                                                                         ahead):
    # in the historian's worker processes, if there are any; else in threads, if asked for
    monkeypatch.setenv("QUORVEL_HISTORIAN_PROCESSES", processes)
    monkeypatch.setenv("QUORVEL_PREFETCH_MODELS", ahead)
    host = free_host()
    svc = service(config(plant, tmp_path / "results.sqlite", host), DAY_START)
    taken = []
    take = svc.backend.ahead.take
    svc.backend.ahead.take = lambda *window: taken.append(take(*window)) or taken[-1]
    with historian(plant, host):
        advance(svc, at(10))
    # every run after the first asks for the window expected of it
    assert len(taken) >= 12 and taken[0] is None
    assert all((fetch is not None) == ((processes, ahead) != ("0", "0")) for fetch in taken[1:])
    assert stored_times(svc) == minutes(FIRST_TICK, at(10))
    frame = svc.backend.read(MODEL_ID, demo.VERSION, None, None)
    direct = score_window(morvain.show(MODEL_ID, demo.VERSION, path=plant / demo.MODEL_STORE).description,
                          _fetched(plant, host, frame.index[0], frame.index[-1]))
    assert np.array_equal(frame["phi"].to_numpy(), direct["phi"].to_numpy())


def _fetched(plant, host, start, end):
    from quorvel_standins import demo_plant as points_of
    with historian(plant, host):
        return fetch_window(list(points_of.POINTS), start.to_pydatetime(), end.to_pydatetime(), 60)
