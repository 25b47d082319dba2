"""A served model changed under its version (morvain train --replace): a new
limit starts a new series, marked in the results and on the page; other
points are a fault with its reason, told once, until the model is put right.
"""

import copy
import dataclasses
import logging
from datetime import datetime

import morvain
import pytest
from werkzeug.test import Client

from quorvel_standins import demo, demo_plant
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


@pytest.fixture
def plant(tmp_path_factory):
    return shared_plant(tmp_path_factory)


def at(hour, minute=0):
    return datetime(2020, 6, 11, hour, minute)


def own_models(plant, tmp_path):
    models = tmp_path / "models.sqlite"
    models.write_bytes((plant / demo.MODEL_STORE).read_bytes())
    return models


@pytest.mark.parametrize("restarted", [False, True], ids=["running", "restarted"])
def test_a_version_replaced_with_a_new_limit_starts_a_marked_series(plant, tmp_path, restarted):
    host = free_host()
    models = own_models(plant, tmp_path)
    cfg = dataclasses.replace(config(plant, tmp_path / "results.sqlite", host), models_store=models)
    svc = service(cfg, DAY_START)
    with historian(plant, host):
        advance(svc, at(10))
        served = morvain.show(MODEL_ID, demo.VERSION, path=models).description
        replaced = copy.deepcopy(served)
        old = served["para"]["Model_info"]["Kesi_99"]
        replaced["para"]["Model_info"]["Kesi_99"] = old * 1.5
        morvain.save(MODEL_ID, demo.VERSION, replaced, replace=True, path=models)
        if restarted:
            svc = service(cfg, at(10))
        advance(svc, at(11))
    assert stored_times(svc) == minutes(FIRST_TICK, at(11))
    limits = svc.backend.read(MODEL_ID, demo.VERSION, None, None)["limit"]
    assert set(limits[: str(at(10))]) == {old} and set(limits[str(at(10, 1)) :]) == {old * 1.5}

    (marker,) = svc.store.gaps(MODEL_ID)
    assert (marker["kind"], marker["start"], marker["resolved"]) == ("new series", "2020-06-11 10:01:00", True)
    assert marker["reason"].startswith(f"new series: model {MODEL_ID} version {demo.VERSION} was replaced")
    assert f"{old:.6g} to {old * 1.5:.6g}" in marker["reason"]
    assert svc.scheduler.status[MODEL_ID].state == "ok"

    client = Client(svc.app)
    body = client.get("/api/results", query_string={"model": MODEL_ID, "start": "2020-06-11 09:00:00"}).json
    assert [m["time"] for m in body["markers"]] == ["2020-06-11 10:01:00"]
    before = client.get("/api/results", query_string={"model": MODEL_ID, "end": "2020-06-11 10:00:00"}).json
    assert before["markers"] == []


def test_a_served_model_with_other_points_is_one_fault_until_it_is_put_right(plant, tmp_path, caplog):
    host = free_host()
    models = own_models(plant, tmp_path)
    cfg = dataclasses.replace(config(plant, tmp_path / "results.sqlite", host), models_store=models)
    svc = service(cfg, DAY_START)
    with historian(plant, host):
        advance(svc, at(10))
        served = morvain.show(MODEL_ID, demo.VERSION, path=models).description
        training = demo._training_matrix(plant / demo.PLANT_STORE)
        fewer = morvain.train(training[:, :-1], point_names=list(demo_plant.POINTS[:-1]), share=0.9)
        morvain.save(MODEL_ID, demo.VERSION, morvain.describe(fewer), replace=True, path=models)
        with caplog.at_level(logging.WARNING, logger="quorvel.service"):
            advance(svc, at(11))  # twelve runs
        status = svc.scheduler.status[MODEL_ID]
        assert status.state == "fault" and status.last_error.startswith("model changed: ")
        assert demo_plant.POINTS[-1] in status.last_error and "new version" in status.last_error
        (gap,) = svc.store.gaps(MODEL_ID)
        assert (gap["kind"], gap["start"], gap["end"]) == ("gap", "2020-06-11 10:01:00", "2020-06-11 11:00:00")
        assert gap["reason"] == status.last_error and gap["attempts"] == 12
        assert [r.getMessage() for r in caplog.records].count(f"model {MODEL_ID}: {status.last_error}") == 1
        assert stored_times(svc) == minutes(FIRST_TICK, at(10))

        morvain.save(MODEL_ID, demo.VERSION, served, replace=True, path=models)
        advance(svc, at(11, 30))
    assert stored_times(svc) == minutes(FIRST_TICK, at(11, 30))
    assert svc.scheduler.status[MODEL_ID].state == "ok" and svc.store.gaps(MODEL_ID)[0]["resolved"]
