"""The service with a filtered model: the filter's state goes on across windows and across a restart.

Real service runs on a manual clock, as in test_service_scheduler: the
project's historian on loopback, the demo plant's model trained with an
EWMA filter in a morvain store, SQLite result stores.
"""

import dataclasses
from datetime import datetime

import morvain
import numpy as np
import pytest

from quorvel_standins import demo, demo_plant
from quorvel_services.service.scheduler import FILTER_STATE
from helpers import free_host
from service_helpers import (
    DAY_START,
    advance,
    config,
    historian,
    historian_settings_restored,  # noqa: F401 (autouse)
    service,
    shared_plant,
)


@pytest.fixture
def plant(tmp_path_factory):
    return shared_plant(tmp_path_factory)


def at(hour, minute=0):
    return datetime(2020, 6, 11, hour, minute)


def filtered_config(plant, tmp_path, results, host):
    models = tmp_path / "models.sqlite"
    if not models.exists():
        training = demo._training_matrix(plant / demo.PLANT_STORE)
        record = morvain.train(training, point_names=list(demo_plant.POINTS), filter="ewma:0.1")
        morvain.save(4500, "filtered", morvain.describe(record), path=models)
    model = {"id": 4500, "version": "filtered", "period": 300, "interval": 60, "window": 1800,
             "start": DAY_START.strftime("%Y-%m-%d %H:%M:%S")}
    return dataclasses.replace(config(plant, results, host, models=[model]), models_store=models)


def filter_state(svc):
    return svc.store.progress("4500", "filtered")[1][FILTER_STATE]


def test_the_filter_s_state_survives_a_restart_of_the_service(plant, tmp_path):
    host = free_host()
    with historian(plant, host):
        # one process the whole day up to 23:00
        steady = service(filtered_config(plant, tmp_path, tmp_path / "steady.sqlite", host), DAY_START)
        advance(steady, at(23))
        # another, stopped at 21:00, in the bias of the demo's thermometer (from 20:43), and started
        # again at 23:00: it goes on from the stored state
        cfg = filtered_config(plant, tmp_path, tmp_path / "restarted.sqlite", host)
        first = service(cfg, DAY_START)
        advance(first, at(21))
        stored = filter_state(first)
        second = service(cfg, at(23))
        handed = []
        score = second.scheduler.backend.score
        second.scheduler.backend.score = lambda *args: handed.append(args[4]) or score(*args)
        advance(second, at(23))

    # the first window after the restart enters with the state the first process stored
    assert stored["next"] == "2020-06-11 21:01:00" and handed[0] == stored
    # each window hands the next the state it left
    assert all(state is not None for state in handed)
    expected = steady.backend.read("4500", "filtered", None, None)
    restarted = second.backend.read("4500", "filtered", None, None)
    assert list(restarted.index) == list(expected.index)
    # the same filtered alarms and the same filter value at the end, up to the rounding of other windows;
    # a restart that lost the state would warm up again, and differ by up to a millionth of the value
    assert (restarted["alarm"] == expected["alarm"]).all()
    assert filter_state(second)["next"] == filter_state(steady)["next"]
    np.testing.assert_allclose(filter_state(second)["value"], filter_state(steady)["value"], rtol=1e-11)
    np.testing.assert_allclose(restarted["phi"], expected["phi"], rtol=1e-12)
    # the alarm rule judged the filtered index: the bias is one alarm, open across the restart
    (alarm,) = [a for a in second.store.alarms("4500") if a["start"] >= "2020-06-11 20:43:34"]
    assert alarm["state"] == "open" and alarm["raised"] < "2020-06-11 21:00:00"
    assert [a["start"] for a in steady.store.alarms("4500")] == [a["start"] for a in second.store.alarms("4500")]
