"""Alarm episodes of scored frames: the service's tracker, fed a frame at
once (passing over the quiet stretches), gives the events and state it gives
row by row; the episodes of `run`, of the backfill and of a real service
over the same history are the same."""

import json

import numpy as np
import pandas as pd
import pytest

from quorvel_services.errors import InputError
from quorvel_services.monitoring.alarms import (
    AlarmRule,
    AlarmTracker,
    alarm_episodes,
    episode_table,
    feed_frame,
    parse_rule,
    tracker_rows,
)
from quorvel_services.monitoring.window import result_frame

POINTS = ["A", "B", "C"]


def scored(pattern, start="2020-06-11 10:00:00", seed=0):
    """A scored frame, a sample a minute: "x" above the limit, "." normal,
    "m" not scored; flags and contributions drawn at random, some NaN."""
    rng = np.random.default_rng(seed)
    n = len(pattern)
    above = np.array([c == "x" for c in pattern])
    phi = np.where(above, 1.5 + rng.random(n), 0.9 * rng.random(n))
    status = ["missing" if c == "m" else "ok" for c in pattern]
    flags = (rng.random((n, len(POINTS))) < np.where(above, 0.6, 0.05)[:, None]).astype(np.int64)
    contributions = rng.random((n, len(POINTS))) * np.where(above, 3.0, 0.3)[:, None]
    contributions[rng.random((n, len(POINTS))) < 0.05] = np.nan
    index = pd.date_range(start, periods=n, freq="min", name="time")
    numbers = {"T2": phi, "Q": phi, "phi": phi, "limit": 1.0, "alarm": above, "status": status}
    return result_frame(index, numbers, flags, contributions, POINTS)


def random_pattern(rng, n):
    # stretches of quiet and of trouble, so that alarms open, hover and close
    marks, out = "x.m", []
    while len(out) < n:
        p = rng.choice([[0.02, 0.97, 0.01], [0.7, 0.25, 0.05], [0.4, 0.55, 0.05]])
        out += list(rng.choice(list(marks), size=int(rng.integers(1, 40)), p=p))
    return "".join(out[:n])


RULES = [AlarmRule(), AlarmRule(1, 1, 1), AlarmRule(2, 2, 3), AlarmRule(3, 10, 1), AlarmRule(5, 5, 8)]


@pytest.mark.parametrize("rule", RULES, ids=str)
@pytest.mark.parametrize("seed", range(8))
def test_a_frame_fed_at_once_gives_the_events_and_state_of_its_rows_fed_one_by_one(rule, seed):
    rng = np.random.default_rng(seed)
    frame = scored(random_pattern(rng, 600), seed=seed)
    # a tracker that comes with a state, as the service's does after a restart
    warm = scored(random_pattern(rng, 7), start="2020-06-11 09:50:00", seed=seed + 100)
    state = AlarmTracker(rule, POINTS)
    state.feed(tracker_rows(warm, POINTS))
    state = json.dumps(state.state())

    by_row = AlarmTracker(rule, POINTS, json.loads(state))
    expected = by_row.feed(tracker_rows(frame, POINTS))
    at_once = AlarmTracker(rule, POINTS, json.loads(state))
    # in pieces of any size, as the windows of the service and the backfill come
    cuts = sorted(rng.choice(np.arange(1, len(frame)), size=5, replace=False))
    events = []
    for piece in np.split(np.arange(len(frame)), cuts):
        events += feed_frame(at_once, frame.iloc[piece])
    assert [e.kind for e in events if e.kind != "updated"] == [e.kind for e in expected if e.kind != "updated"]
    assert [e.summary for e in events if e.kind != "updated"] == [e.summary for e in expected if e.kind != "updated"]
    # as text: NaN contributions of the recent rows are equal only so
    assert json.dumps(at_once.state()) == json.dumps(by_row.state())


@pytest.mark.parametrize(
    "pattern, expected",
    [
        ("....", []),
        ("xxx.....", [("10:00", "10:02", "10:02", "10:07", "closed")]),
        ("..x.x.x..", [("10:02", "10:06", "10:06", None, "open")]),
        ("xxx.....xmxx", [("10:00", "10:02", "10:02", "10:07", "closed"), ("10:08", "10:11", "10:11", None, "open")]),
    ],
)
def test_episodes_say_when_each_alarm_began_was_raised_ended_and_closed(pattern, expected):
    episodes = alarm_episodes(scored(pattern))
    def hm(text):
        return None if text is None else text[11:16]
    assert [(hm(e["start"]), hm(e["raised"]), hm(e["end"]), hm(e["closed"]), e["state"]) for e in episodes] == expected
    table = episode_table(episodes)
    assert len(table) == len(expected)
    assert list(table.columns[:8]) == ["start", "raised", "end", "closed", "state", "samples", "peak_phi", "peak_time"]
    for row, episode in zip(table.itertuples(), episodes):
        assert row.top_1_point == episode["top_points"][0]["point"]
        assert row.top_1_mean_contribution == episode["top_points"][0]["mean_contribution"]


def test_the_table_of_no_episodes_has_the_columns_and_their_types():
    table = episode_table([])
    assert table.empty and str(table["start"].dtype).startswith("datetime64") and table["samples"].dtype == np.int64


def test_samples_out_of_time_order_are_refused():
    frame = scored("xxx..")
    with pytest.raises(InputError, match="not in time order"):
        alarm_episodes(frame.iloc[::-1])
    with pytest.raises(InputError, match="not in time order"):
        alarm_episodes([frame, frame])


@pytest.mark.parametrize(
    "text, rule",
    [("3/5/5", AlarmRule(3, 5, 5)), ("1/1/1", AlarmRule(1, 1, 1)), (" 2 / 4 / 6 ", AlarmRule(2, 4, 6))],
)
def test_a_rule_is_read_from_its_text(text, rule):
    assert parse_rule(text) == rule and parse_rule(str(rule)) == rule


@pytest.mark.parametrize(
    "text, message",
    [("3/5", "three whole numbers"), ("3/5/x", "three whole numbers"), ("0/5/5", "at least 1"),
     ("6/5/5", "more than there are"), ("3/５/5", "three whole numbers"), ("-1/5/5", "three whole numbers")],
)
def test_a_rule_that_is_no_rule_is_refused_with_its_text(text, message):
    with pytest.raises(InputError, match=message):
        parse_rule(text, "--alarm-rule")


# --------------------------------------------------------------------------
# The service, `run` and the backfill on the same samples

from datetime import timedelta  # noqa: E402

import morvain  # noqa: E402

from helpers import free_host  # noqa: E402
from quorvel_standins import demo, demo_plant  # noqa: E402
from quorvel_services.backfill import read_alarms, read_jobs, read_results, run_backfill  # noqa: E402
from quorvel_services.backfill.alarms import AlarmsError, alarms_path, write_alarms  # noqa: E402
from quorvel_services.backfill.manifest import Manifest  # noqa: E402
from quorvel_services.backfill.run import local_cluster, plan  # noqa: E402
from quorvel_services.cli import main  # noqa: E402
from quorvel_services.monitoring import score_span  # noqa: E402
from service_helpers import (  # noqa: E402
    BIAS_START,
    DAY_START,
    MODEL_ID,
    advance,
    config,
    historian,
    historian_settings_restored,  # noqa: F401 (autouse)
    service,
    shared_plant,
)

STORED = ("start", "raised", "end", "closed", "samples", "peak_phi", "peak_time", "top_points")


def test_the_episodes_of_the_service_s_stored_results_are_the_alarms_it_raised(tmp_path_factory, tmp_path):
    plant = shared_plant(tmp_path_factory)
    host = free_host()
    # an hour a run, so that a simulated half day is a dozen runs
    cfg = config(plant, tmp_path / "results.sqlite", host, model={"period": 3600, "window": 3600})
    svc = service(cfg, DAY_START)
    until = BIAS_START + timedelta(hours=2)
    with historian(plant, host):
        advance(svc, until)
        stored = svc.backend.read(MODEL_ID, demo.VERSION, None, None)
        # what `run` scores from the historian over the same ticks
        description = morvain.show(MODEL_ID, demo.VERSION, path=plant / demo.MODEL_STORE).description
        ran = score_span(description, stored.index[0].to_pydatetime(), stored.index[-1].to_pydatetime(), 60).frame
    raised = [{key: alarm[key] for key in STORED} for alarm in sorted(svc.store.alarms(MODEL_ID), key=lambda a: a["start"])]
    assert raised and raised[-1]["closed"] is None  # the bias's alarm, still open
    for frame in (stored, ran):
        episodes = alarm_episodes(frame, cfg.model(MODEL_ID).alarm)
        assert [{key: e[key] for key in STORED} for e in episodes] == raised
        assert [e["state"] for e in episodes] == ["closed"] * (len(raised) - 1) + ["open"]


START, END, HOUR = "2020-01-02 00:00:00", "2020-01-02 11:59:00", 3600
PLAIN, LAGGED = ("51", "v1"), ("52", "v1")


@pytest.fixture(scope="module")
def history(tmp_path_factory):
    """A model store with a plain and a lagged model, and a history file of
    a half day with a small bias that takes the index over the limit and
    back, again and again, and then a large one."""
    folder = tmp_path_factory.mktemp("alarm-plant")
    store = folder / "models.sqlite"
    normal = demo_plant.simulate("2020-01-01 00:00:00", "2020-01-01 23:59:00")
    morvain.save(*PLAIN, morvain.train(normal.values, demo_plant.POINTS), path=store)
    morvain.save(*LAGGED, morvain.train(normal.values, demo_plant.POINTS, lags=2), path=store)
    faults = [demo_plant.Bias(demo_plant.POINTS[5], "2020-01-02 03:00:00", 0.7),
              demo_plant.Bias(demo_plant.POINTS[3], "2020-01-02 10:30:00", 3.0)]
    day = demo_plant.simulate("2020-01-01 23:00:00", END, faults=faults)
    frame = pd.DataFrame(day.columns(), index=pd.DatetimeIndex(day.times, name="time"))
    frame.to_csv(folder / "history.csv", date_format="%Y-%m-%d %H:%M:%S")
    return {"store": store, "source": str(folder / "history.csv")}


def reference(history, key, rule=None):
    description = morvain.show(*key, path=history["store"]).description
    frame = score_span(description, pd.Timestamp(START).to_pydatetime(), pd.Timestamp(END).to_pydatetime(), 60,
                       history["source"]).frame
    return episode_table(alarm_episodes(frame, rule))


@pytest.fixture(scope="module")
def cluster():
    with local_cluster(2, secure=False) as local:
        yield local


def backfill(history, cluster, out, rule=None):
    jobs = pd.DataFrame([PLAIN, LAGGED], columns=["model_id", "version"])
    jobs.to_csv(out.parent / "jobs.csv", index=False)
    jobs = read_jobs(out.parent / "jobs.csv", start=START, end=END, interval=60)
    return run_backfill(jobs, out, window_seconds=HOUR, source=history["source"], scheduler=cluster,
                        store=history["store"], alarm_rule=rule)


def test_the_backfill_s_alarms_are_whole_across_the_seams_of_its_windows(tmp_path, history, cluster):
    out = tmp_path / "out"
    result = backfill(history, cluster, out)
    assert result.complete
    for key in (PLAIN, LAGGED):
        expected = reference(history, key)
        assert result.alarms[key] == len(expected)
        # alarms that close and open again, some over the seam of two windows
        # of an hour, and the large bias's still open at the end
        assert len(expected) > 3 and expected["samples"].max() > 60 and expected["state"].iloc[-1] == "open"
        got = read_alarms(out, *key)
        assert set(got["model_id"]) == {key[0]} and set(got["version"]) == {key[1]}
        pd.testing.assert_frame_equal(got.drop(columns=["model_id", "version"]), expected)
    # the scored rows read as before: the alarms' folder is not part of them
    assert len(read_results(out)) == 2 * 720
    assert len(read_alarms(out)) == sum(result.alarms.values())

    # a rerun leaves the tables that are up to date, and writes those of another rule
    path = alarms_path(out, *PLAIN)
    written = path.stat().st_mtime_ns
    assert backfill(history, cluster, out).alarms == result.alarms
    assert path.stat().st_mtime_ns == written
    rule = AlarmRule(1, 1, 1)
    again = backfill(history, cluster, out, rule)
    pd.testing.assert_frame_equal(read_alarms(out, *PLAIN).drop(columns=["model_id", "version"]),
                                  reference(history, PLAIN, rule))
    assert again.alarms[PLAIN] > result.alarms[PLAIN]


def test_a_job_with_a_window_not_done_has_no_alarms_table(tmp_path, history, cluster):
    out = tmp_path / "out"
    backfill(history, cluster, out)
    next(out.glob("model_id=51/version=v1/part-*.parquet")).unlink()
    jobs = read_jobs(out.parent / "jobs.csv", start=START, end=END, interval=60)
    planned = plan(jobs, HOUR, history["store"])
    with Manifest(out) as manifest:
        written = write_alarms(out, planned.cuts, planned.tasks, manifest)
    assert written[PLAIN] is None and not alarms_path(out, *PLAIN).exists()
    assert written[LAGGED] == len(read_alarms(out, *LAGGED)) > 0
    # a window file done but damaged since is named, not a traceback
    damaged = next(out.glob("model_id=52/version=v1/part-*.parquet"))
    damaged.write_bytes(b"not parquet")
    with Manifest(out) as manifest, pytest.raises(AlarmsError, match=f"cannot read {damaged} back"):
        write_alarms(out, planned.cuts, planned.tasks, manifest)


def test_a_table_of_no_alarms_is_read_back_empty_with_the_columns(tmp_path):
    assert list(read_alarms(tmp_path).columns) == ["model_id", "version", *episode_table([]).columns]


def read_back(path):
    if path.suffix == ".parquet":
        return pd.read_parquet(path)
    frame = pd.read_csv(path) if path.suffix == ".csv" else pd.DataFrame(json.loads(path.read_text()))
    return frame


@pytest.mark.parametrize("suffix, piece_rows", [(".parquet", None), (".csv", None), (".json", None), (".csv", 7)])
def test_run_writes_the_episodes_and_sums_them_up(tmp_path, history, capsys, suffix, piece_rows, monkeypatch):
    if piece_rows:  # the scored rows handed to the alarm rule in pieces, alarms across their seams
        from quorvel_services.cli import command_run

        monkeypatch.setattr(command_run, "_ALARM_PIECE_ROWS", piece_rows)
    out = tmp_path / f"alarms{suffix}"
    status = main(["run", "--model-id", PLAIN[0], "--version", PLAIN[1], "--start", START, "--end", END,
                   "--interval", "60", "--source", history["source"], "--model-store", str(history["store"]),
                   "--alarms", str(out), "--alarm-rule", "2/4/6"])
    printed = capsys.readouterr().out
    assert status == 0
    expected = reference(history, PLAIN, AlarmRule(2, 4, 6))
    got = read_back(out)
    assert list(got.columns) == list(expected.columns) and len(got) == len(expected)
    texts = [t.strftime("%Y-%m-%d %H:%M:%S") for t in expected["start"]]
    assert [str(t) for t in got["start"]] == texts
    assert got["top_1_mean_contribution"].tolist() == expected["top_1_mean_contribution"].tolist()
    assert got["state"].tolist() == expected["state"].tolist()
    assert f"  alarm episodes   {len(expected)} (2 of 4 above the limit, closed by 6 normal)" in printed
    assert f"    {texts[0]}  " in printed and f"  alarms file      {out}" in printed


@pytest.mark.parametrize(
    "argv, message",
    [(["--alarms", "alarms.txt"], "--alarms 'alarms.txt': the file name must end in"),
     (["--alarm-rule", "5/3/1"], "--alarm-rule '5/3/1' asks for 5 of the last 3 samples"),
     (["--out", "-", "--alarms", "-"], "would both write to standard output")],
)
def test_run_refuses_an_alarms_file_or_rule_it_cannot_use_before_any_work(tmp_path, capsys, argv, message):
    status = main(["run", "--model-id", "nothing", "--start", START, "--end", END, "--interval", "60",
                   "--model-store", str(tmp_path / "none.sqlite"), *argv])
    assert status == 1 and message in capsys.readouterr().err


def test_the_help_names_the_rule_s_default():
    from quorvel_services.cli import common

    assert common.ALARM_RULE_DEFAULT_TEXT == str(AlarmRule())
