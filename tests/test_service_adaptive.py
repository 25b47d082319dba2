"""Adaptive models in the service and in replay: what an update may learn,
the versions the service saves at each cadence boundary, and
`quorvel-monitor run --adapt` giving the same versions and rows."""

import contextlib
import io
import json
import shutil
import sqlite3
from datetime import datetime, timedelta

import morvain
import numpy as np
import pandas as pd
import pytest

from quorvel_standins import demo_plant
from quorvel_services.cli import main
from quorvel_services.monitoring.adaptation import HELD_S, held_samples, learn_span, usable_samples
from quorvel_services.monitoring.alarms import AlarmRule
from quorvel_services.service.clock import ManualClock
from quorvel_services.service.config import parse_config
from quorvel_services.service.runner import Service
from quorvel_services.stores.results_store import ResultsStore

P = demo_plant.POINTS
MODEL_ID, ROOT = "81", "v1"
START, END = datetime(2020, 1, 2, 0, 30), datetime(2020, 1, 2, 5, 40)
#: the fault: a bias of one point over 02:40 .. 03:09, alarmed from its start, across the boundary of 03:00
FAULT = (datetime(2020, 1, 2, 2, 40), datetime(2020, 1, 2, 3, 9), P[5], 6.0)
GUARD_S = 600


def _minute(t: datetime) -> str:
    return f"{t:%Y-%m-%d %H:%M:%S}"


def _history(start, end, fault=FAULT, seed_day="2020-01-02 00:00:00"):
    day = demo_plant.simulate(seed_day, end)
    frame = pd.DataFrame(day.columns(), index=pd.DatetimeIndex(day.times, name="time"))
    frame = frame.loc[start - timedelta(hours=1):]
    if fault is not None:
        first, last, point, size = fault
        frame.loc[first:last, point] += size * demo_plant.normal_sigma(point)
    return frame


@pytest.fixture(scope="module")
def plant(tmp_path_factory):
    """An adaptive model of the demo plant (hourly versions, a guard of ten
    minutes), in two model stores holding only its trained version, and five
    hours of history with a bias, as a CSV file."""
    folder = tmp_path_factory.mktemp("adaptive")
    normal = demo_plant.simulate("2020-01-01 00:00:00", "2020-01-01 23:59:00")
    record = morvain.make_adaptive(morvain.train(normal.values, P), sample_period_s=60, memory_days=0.5,
                                   cadence_s=3600, guard_s=GUARD_S)
    for store in ("service.sqlite", "replay.sqlite"):
        morvain.save(MODEL_ID, ROOT, record, path=folder / store)
    _history(START, END).to_csv(folder / "history.csv", date_format="%Y-%m-%d %H:%M:%S")
    return folder


def _config(plant, store, results, version=None):
    model = {"id": MODEL_ID, "period": 300, "interval": 60, "window": 1800, "start": _minute(START)}
    if version is not None:
        model["version"] = version
    raw = {"service": {"host": "127.0.0.1", "port": 0}, "history": {"source": "history.csv"},
           "stores": {"models": str(store), "results": str(results)}, "models": [model]}
    return parse_config(raw, base=plant)


# ---------------------------------------------------------------------------- what an update may learn

RULE = AlarmRule()  # 3 of 5 above, closed by 5 normal


def _frame(pattern: str) -> pd.DataFrame:
    """A scored frame of one point, a sample a minute: "." normal, "A" above
    the limit, "p" partial ("P" above its limit), "m" missing, "o" overflow."""
    times = pd.date_range("2020-01-02", periods=len(pattern), freq="min", name="time")
    status = ["ok" if c in ".A" else {"p": "partial", "P": "partial", "m": "missing", "o": "overflow"}[c]
              for c in pattern]
    phi = [np.nan if c in "mo" else (5.0 if c in "AP" else 0.5) for c in pattern]
    return pd.DataFrame({"phi": phi, "alarm": [c in "AP" for c in pattern], "status": status,
                         "flag:a": [int(c in "AP") for c in pattern], "contrib:a": phi}, index=times)


@pytest.mark.parametrize("pattern, guard_min, expected", [
    # a single sample above the limit is not learnt, and is no alarm to guard
    ("....A....", 5, "111101111"),
    # samples scored with points estimated, or not scored, are not learnt
    ("..pmo..", 5, "1100011"),
    # an alarm (3 of 5 above) from its first sample above to the fifth normal one, and the guard around it
    ("....AAA..........", 0, "11110000000011111"),
    ("....AAA..........", 2, "11000000000000111"),
    # an alarm still open at the end guards from before its start to the end
    ("......AAA", 1, "111110000"),
    # partial samples above the limit count for the alarm rule like complete ones
    ("..........AAP.......", 3, "11111110000000000000"),
])
def test_alarmed_samples_and_the_guard_around_them_are_never_learnt(pattern, guard_min, expected):
    usable = usable_samples(_frame(pattern), guard_min * 60, RULE)
    assert "".join("1" if u else "0" for u in usable) == expected


def test_a_point_holding_its_value_for_an_hour_of_samples_is_held():
    n = HELD_S // 60
    values = pd.DataFrame({"a": np.arange(4 * n, dtype=float), "b": np.arange(4 * n, dtype=float)})
    values.loc[n:2 * n - 1, "b"] = 7.0  # exactly an hour of one value
    values.loc[2 * n + 5:3 * n + 2, "a"] = 1.0  # two samples short of an hour
    held = held_samples(values, 60)
    assert held.sum() == n and held[n:2 * n].all()


def test_an_update_learns_nothing_of_the_alarm_nor_of_its_guard(plant, tmp_path):
    """Two histories that differ only inside an alarm and within the guard
    of it give the same next version, bit for bit; the samples learnt are
    the others."""
    description = morvain.show(MODEL_ID, ROOT, path=plant / "service.sqlite").description
    start, through = datetime(2020, 1, 2, 2, 0), datetime(2020, 1, 2, 3, 0)
    first, last, point, _ = FAULT
    faulty = _history(START, END)
    other = faulty.copy()
    other.loc[first:last, point] += 3.0 * demo_plant.normal_sigma(point)  # a larger fault
    lead_in = (other.index >= first - timedelta(seconds=GUARD_S)) & (other.index < first)
    mean = np.asarray(description["para"]["Model_info"]["Train_X_mean"])
    other.loc[lead_in, list(P)] = mean  # the lead-in: any normal values
    versions = []
    for k, history in enumerate((faulty, other)):
        history.to_csv(tmp_path / f"history{k}.csv", date_format="%Y-%m-%d %H:%M:%S")
        store = tmp_path / f"models{k}.sqlite"
        morvain.save(MODEL_ID, ROOT, description, path=store)
        versions.append(learn_span(store, MODEL_ID, ROOT, description, str(tmp_path / f"history{k}.csv"), start,
                                   through, 60, RULE))
    assert versions[0][0] == versions[1][0] == "v1+20200102T030000Z"
    assert json.dumps(versions[0][1], sort_keys=True) == json.dumps(versions[1][1], sort_keys=True)
    state = versions[0][1]["para"]["Model_info"]["adaptive"]
    # the alarm is open from the fault's first sample to the end of the span
    span = pd.date_range(start, through - timedelta(minutes=1), freq="min")
    outside = int((span < first - timedelta(seconds=GUARD_S)).sum())
    assert outside - 3 <= state["learnt_samples"] <= outside
    assert state["parent"] == ROOT and state["through"] == "2020-01-02T03:00:00Z"


# ---------------------------------------------------------------------------- the service and the replay


@pytest.fixture(scope="module")
def served(plant, tmp_path_factory):
    """The service over the history: stopped at 03:12 and started again, and
    with the model store locked at the update of 04:00 once."""
    results = tmp_path_factory.mktemp("served") / "results.sqlite"
    cfg = _config(plant, plant / "service.sqlite", results)
    seen = {}
    first = Service(cfg, clock=ManualClock(START))
    first.scheduler.loop(until=datetime(2020, 1, 2, 3, 12))
    seen["before restart"] = [m.version for m in morvain.list_models(path=plant / "service.sqlite")]

    second = Service(cfg, clock=ManualClock(datetime(2020, 1, 2, 3, 15)))
    adapt, failed = second.backend.adapt, []

    def locked_once(model_id, version, description, start, through, *args):
        if through == datetime(2020, 1, 2, 4, 0) and not failed:
            failed.append(version)
            raise morvain.StoreError(f"the model store {plant / 'service.sqlite'} is locked by another writer")
        return adapt(model_id, version, description, start, through, *args)

    second.backend.adapt = locked_once
    second.scheduler.loop(until=datetime(2020, 1, 2, 4, 0))
    seen["fault"] = dict(second.scheduler.status[MODEL_ID].as_json())
    second.scheduler.loop(until=END)
    seen["status"] = dict(second.scheduler.status[MODEL_ID].as_json())
    seen["failed"] = failed
    return second, seen


def _lineage(store) -> list:
    return [(m.version, morvain.adaptation(m.description).parent) for m in morvain.list_models(path=store)]


EXPECTED = [ROOT] + [f"v1+20200102T0{h}0000Z" for h in range(1, 6)]


def test_the_service_saves_a_version_at_each_boundary_and_versions_survive_a_restart(plant, served):
    svc, seen = served
    assert seen["before restart"] == EXPECTED[:4]
    assert _lineage(plant / "service.sqlite") == list(zip(EXPECTED, [None] + EXPECTED[:-1]))
    assert seen["status"]["version"] == EXPECTED[-1] and seen["status"]["state"] == "ok"
    # every sample once, each stored under the version that scored it, from its boundary on
    for k, version in enumerate(EXPECTED):
        rows = svc.backend.read(MODEL_ID, version, None, None)
        first = START if k == 0 else datetime(2020, 1, 2, k, 0)
        last = min(END, datetime(2020, 1, 2, k + 1, 0) - timedelta(minutes=1))
        assert list(rows.index) == list(pd.date_range(first, last, freq="min")), version
    # a restart at the end finds the newest version and saves nothing twice
    again = Service(svc.config, clock=ManualClock(END))
    again.scheduler.loop(until=END)
    assert again.scheduler.status[MODEL_ID].version == EXPECTED[-1]
    assert [v for v, _ in _lineage(plant / "service.sqlite")] == EXPECTED


def test_the_page_s_results_run_across_the_versions_of_a_followed_lineage(served):
    """The chart of a model the service follows is one series across its
    versions; asking for one version gives that version's rows only."""
    from werkzeug.test import Client

    svc, _ = served
    client = Client(svc.app)
    answer = client.get(f"/api/results?model={MODEL_ID}&start=2020-01-02 02:30:00&end=2020-01-02 04:29:00").get_json()
    assert answer["versions"] == EXPECTED[2:5]
    assert answer["time"] == [f"2020-01-02 {h:02d}:{m:02d}:00" for h in (2, 3, 4) for m in range(60)][30:150]
    one = client.get("/api/results", query_string={"model": MODEL_ID, "version": EXPECTED[3]}).get_json()
    assert "versions" not in one and one["time"][0] == "2020-01-02 03:00:00" and len(one["time"]) == 60


def test_an_update_that_fails_is_shown_and_tried_again_next_period(served):
    _, seen = served
    assert seen["failed"] == [EXPECTED[3]]
    fault = seen["fault"]
    assert fault["state"] == "fault" and fault["version"] == EXPECTED[3]
    assert fault["last_error"].startswith("adapting at 2020-01-02 04:00:00: ") and "locked" in fault["last_error"]
    assert fault["last_scored"] == "2020-01-02 03:59:00"  # not past the boundary until the version is saved


def test_an_alarm_open_at_a_boundary_goes_on_with_the_next_version(served):
    svc, _ = served
    alarms = svc.store.alarms(MODEL_ID)
    assert len(alarms) == 1 and alarms[0]["start"] == _minute(FAULT[0]) and alarms[0]["state"] == "closed"


def test_run_adapt_replays_the_same_versions_and_rows_as_the_service(plant, served, tmp_path):
    svc, _ = served
    results = tmp_path / "results.sqlite"
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        status = main(["run", "--model-id", MODEL_ID, "--version", ROOT, "--start", _minute(START),
                       "--end", _minute(END), "--interval", "60", "--source", str(plant / "history.csv"),
                       "--model-store", str(plant / "replay.sqlite"), "--adapt", "--store", "--results",
                       str(results)])
    assert status == 0, out.getvalue()
    assert f"version          {EXPECTED[-1]}: 2020-01-02 05:00:00 .. {_minute(END)}" in out.getvalue()
    assert _lineage(plant / "replay.sqlite") == _lineage(plant / "service.sqlite")
    for served_entry, replayed in zip(morvain.list_models(path=plant / "service.sqlite"),
                                      morvain.list_models(path=plant / "replay.sqlite")):
        assert served_entry.description == replayed.description, served_entry.version  # the same bits
    replay = ResultsStore(results)
    for version in EXPECTED:
        live, again = svc.backend.read(MODEL_ID, version, None, None), replay.read(MODEL_ID, version)
        assert live.index.equals(again.index)
        # what the alarms and the updates go by, bit for bit; T² and Q as any
        # two cuts of a span into windows give them
        exact = ["phi", "limit", "alarm", "status"] + [c for c in live.columns if c.startswith("flag:")]
        pd.testing.assert_frame_equal(live[exact], again[exact])
        np.testing.assert_allclose(live.drop(columns=exact).to_numpy(dtype=float),
                                   again.drop(columns=exact).to_numpy(dtype=float), rtol=1e-12, atol=1e-300)
    # a replay over versions saved already takes them as they are
    with contextlib.redirect_stdout(io.StringIO()):
        assert main(["run", "--model-id", MODEL_ID, "--version", ROOT, "--start", _minute(START), "--end",
                     _minute(END), "--interval", "60", "--source", str(plant / "history.csv"), "--model-store",
                     str(plant / "service.sqlite"), "--adapt"]) == 0
    assert [v for v, _ in _lineage(plant / "service.sqlite")] == EXPECTED


def test_a_model_pinned_to_a_version_is_not_adapted(plant, tmp_path):
    store = tmp_path / "models.sqlite"
    shutil.copy(plant / "replay.sqlite", store)
    before = _lineage(store)
    svc = Service(_config(plant, store, tmp_path / "results.sqlite", version=ROOT), clock=ManualClock(START))
    svc.scheduler.loop(until=datetime(2020, 1, 2, 2, 0))
    assert _lineage(store) == before
    assert svc.backend.read(MODEL_ID, ROOT, None, None).index[-1] == pd.Timestamp("2020-01-02 02:00:00")


@pytest.mark.parametrize("arguments, message", [
    (["--version", "v1+20200102T020000Z"], "scores from 2020-01-02T02:00:00Z on, after --start"),
    (["--interval", "1.5"], "--interval must be a whole number of seconds"),
])
def test_run_adapt_says_what_it_cannot_replay(plant, served, capsys, arguments, message):
    base = {"--model-id": MODEL_ID, "--version": ROOT, "--start": _minute(START), "--end": _minute(END),
            "--interval": "60", "--source": str(plant / "history.csv"), "--model-store": str(plant / "service.sqlite")}
    base.update(dict(zip(arguments[::2], arguments[1::2])))
    assert main(["run", *[x for kv in base.items() for x in kv], "--adapt"]) == 1
    assert message in capsys.readouterr().err


def test_a_reset_version_takes_over_where_the_service_stands(plant, served, tmp_path):
    """`morvain reset` makes an old version the newest again: the service
    scores with its copy from its own progress on, and learns on from it."""
    from morvain import cli as morvain_cli

    svc, _ = served
    store, results = tmp_path / "models.sqlite", tmp_path / "results.sqlite"
    for source, copy in ((plant / "service.sqlite", store), (svc.config.results_store, results)):
        with sqlite3.connect(source) as old, sqlite3.connect(copy) as new:
            old.backup(new)
    _history(START, datetime(2020, 1, 2, 6, 30)).to_csv(tmp_path / "history.csv", date_format="%Y-%m-%d %H:%M:%S")
    with contextlib.redirect_stdout(io.StringIO()):
        assert morvain_cli.main(["reset", MODEL_ID, EXPECTED[2], "--store", str(store)]) == 0
    reset = f"{EXPECTED[2]}+reset1"
    again = Service(_config(tmp_path, store, results), clock=ManualClock(END))
    again.scheduler.loop(until=datetime(2020, 1, 2, 6, 10))
    # the reset lineage learns under names of its own, never the replaced lineage's
    learnt_name = f"{reset}+20200102T060000Z"
    assert _lineage(store)[-2:] == [(reset, EXPECTED[2]), (learnt_name, reset)]
    rows = again.backend.read(MODEL_ID, reset, None, None)
    assert list(rows.index) == list(pd.date_range(END + timedelta(minutes=1), "2020-01-02 05:59:00", freq="min"))
    learnt = [morvain.show(MODEL_ID, v, path=store).description["para"]["Model_info"]["adaptive"]["learnt_samples"]
              for v in (reset, learnt_name)]
    assert 0 < learnt[1] - learnt[0] <= len(rows)
