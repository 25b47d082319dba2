"""The historian's rows checked against the ticks asked for, over real HTTP on
loopback: an answer of the right count whose row times are not the ticks
(shifted by one, one row out of place, not a time at all) is a
HistorianError naming the point and the first wrong row, and in the service
a gap with that reason, never scored rows.

Also: the points of a window are asked concurrently (bounded by a setting)
and the error reported is still the first failing point's in the order
given.
"""

import json
import threading
import urllib.parse
from datetime import datetime, timedelta

import pandas as pd
import pytest
from werkzeug.serving import make_server
from werkzeug.wrappers import Request, Response

import quorvel
from helpers import free_host
from quorvel_services.errors import InputError
from quorvel_services.sources import historian as historian_source
from quorvel_services.sources.historian import HistorianError, fetch_window
from quorvel_standins import demo
from quorvel_standins.historian import HistorianApp
from service_helpers import (
    MODEL_ID,
    ThreadedServer,
    advance,
    config,
    historian_settings_restored,  # noqa: F401 (autouse)
    service,
    shared_plant,
    stored_times,
)

START = datetime(2024, 1, 1)
PERIOD = timedelta(minutes=5)


def tick(k, milliseconds=False):
    text = (START + k * PERIOD).strftime("%Y-%m-%d %H:%M:%S")
    return text + ".000" if milliseconds else text


class TickHistorian:
    """Answers `rows(k)` for every point: a function of the tick number that
    gives the row's time element, so a test decides what each row claims."""

    def __init__(self):
        self.rows = lambda k: tick(k)
        self.asked = []
        self.windows = []
        self.lock = threading.Lock()

    def __call__(self, environ, start_response):
        args = Request(environ).args
        name = args["ItemName"]
        with self.lock:
            self.asked.append(name)
            self.windows.append((args["StartingTime"], args["TerminalTime"]))
        if name.startswith("MISSING"):
            body, status = json.dumps({"error": f"unknown point {name!r}"}), 404
        else:
            first, last = (int((datetime.strptime(args[key], "%Y-%m-%d %H:%M:%S") - START) / PERIOD)
                           for key in ("StartingTime", "TerminalTime"))
            body, status = json.dumps([[self.rows(k), float(k)] for k in range(first, last + 1)]), 200
        return Response(body, status=status, content_type="application/json")(environ, start_response)


@pytest.fixture(scope="module")
def ticks():
    host = free_host()
    app = TickHistorian()
    server = make_server(host, 9000, app, threaded=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield host, app
    finally:
        server.shutdown()
        thread.join()
        server.server_close()


@pytest.fixture
def answers(ticks, monkeypatch):
    host, app = ticks
    monkeypatch.delenv("QUORVEL_CONFIG", raising=False)
    monkeypatch.setenv("QUORVEL_HISTORIAN_HOST", host)
    app.rows, app.asked, app.windows = (lambda k: tick(k)), [], []
    return app


def fetch(points=("A",)):
    return fetch_window(list(points), tick(0), tick(12), PERIOD)


@pytest.mark.parametrize("rows", [
    lambda k: tick(k),
    lambda k: tick(k, milliseconds=True),  # a fraction of zero is the same instant
    lambda k: tick(k).replace(" ", "T"),  # the ISO form of a historian that writes it so
])
def test_rows_at_the_ticks_asked_for_are_taken(answers, rows):
    answers.rows = rows
    frame = fetch(["A", "B"])
    assert list(frame["A"]) == [float(k) for k in range(13)]
    assert frame.index[0] == START and frame.index[-1] == START + 12 * PERIOD


@pytest.mark.parametrize("rows, message", [
    (lambda k: tick(k + 1),
     "the historian's rows for point 'B' are not the ticks asked for: row 0 is at '2024-01-01 00:05:00', the tick "
     "asked for is 2024-01-01 00:00:00 (window 2024-01-01 00:00:00 .. 2024-01-01 01:00:00 every 300 s)"),
    (lambda k: tick(k - 1),
     "the historian's rows for point 'B' are not the ticks asked for: row 0 is at '2023-12-31 23:55:00', the tick "
     "asked for is 2024-01-01 00:00:00"),
    (lambda k: tick(7 if k == 8 else k),
     "the historian's rows for point 'B' are not the ticks asked for: row 8 is at '2024-01-01 00:35:00', the tick "
     "asked for is 2024-01-01 00:40:00"),
    (lambda k: tick(k) + ".500" if k == 3 else tick(k),
     "the historian's rows for point 'B' are not the ticks asked for: row 3 is at '2024-01-01 00:15:00.500'"),
    (lambda k: f"tick {k}" if k >= 2 else tick(k),
     "the historian's row 2 for point 'B' carries the time 'tick 2', not a plant time; the window "
     "2024-01-01 00:00:00 .. 2024-01-01 01:00:00 every 300 s asks for 2024-01-01 00:10:00"),
    (lambda k: 1704067200000 + k * 300000,
     "the historian's row 0 for point 'B' carries the time 1704067200000, not a plant time"),
    (lambda k: tick(k) + "+01:00",
     "the historian's row 0 for point 'B' carries the time '2024-01-01 00:00:00+01:00', not a plant time"),
])
def test_rows_that_are_not_the_ticks_asked_for_are_refused(answers, rows, message):
    answers.rows = rows
    with pytest.raises(HistorianError) as excinfo:
        fetch(["B", "C"])
    assert str(excinfo.value).startswith(message), str(excinfo.value)


def test_a_long_window_is_asked_in_parts_that_join_into_it(answers, monkeypatch):
    whole = fetch(["A"])
    monkeypatch.setattr(historian_source, "TICKS_PER_REQUEST", 5)
    answers.windows = []
    pd.testing.assert_frame_equal(fetch(["A"]), whole)
    assert answers.windows == [(tick(0), tick(4)), (tick(5), tick(9)), (tick(10), tick(12))]
    # the rows are checked across the parts: row 7 is the third of the second part
    answers.rows = lambda k: tick(k + 1 if k == 7 else k)
    with pytest.raises(HistorianError, match=r"row 7 is at '2024-01-01 00:40:00', the tick asked for is "
                                             r"2024-01-01 00:35:00"):
        fetch(["A"])


@pytest.mark.parametrize("concurrency", ["1", "3"])
def test_the_first_failing_point_in_order_is_reported(answers, monkeypatch, concurrency):
    monkeypatch.setenv("QUORVEL_HISTORIAN_CONCURRENCY", concurrency)
    points = ["A", "B", "MISSING1", "C", "MISSING2", "D"]
    with pytest.raises(HistorianError, match="^the historian refused point 'MISSING1': unknown point 'MISSING1'"):
        fetch(points)
    assert set(answers.asked) <= set(points) and "MISSING1" in answers.asked
    monkeypatch.setenv("QUORVEL_HISTORIAN_CONCURRENCY", concurrency)
    frame = fetch(["D", "C", "B", "A"])
    assert list(frame.columns) == ["D", "C", "B", "A"]


@pytest.mark.parametrize("value", ["0", "65", "many", "-2"])
def test_a_bad_concurrency_setting_is_named(answers, monkeypatch, value):
    monkeypatch.setenv("QUORVEL_HISTORIAN_CONCURRENCY", value)
    with pytest.raises(InputError, match=f"^setting QUORVEL_HISTORIAN_CONCURRENCY must be a whole number from 1 "
                                         f"to 64, got '{value}'$"):
        fetch(["A", "B"])


def test_the_row_times_ride_beside_the_module_function(answers):
    # the matrix is get_history_value's own; the times are element 0 of every row
    window = f"{tick(0)},{tick(12)}"
    matrix, times = quorvel.get_history_value._with_row_times("A,B", window, 300000)
    assert (matrix == quorvel.get_history_value("A,B", window, 300000)).all()
    assert times == [[tick(k) for k in range(13)]] * 2
    assert "_with_row_times" not in vars(quorvel)


# -- in the service: a gap with its reason, nothing scored ---------------------------


class Shifting:
    """The project's historian, until told to answer every request one tick
    late: the same count of rows, each the sample of the tick after."""

    def __init__(self, plant):
        self.real = HistorianApp(plant / demo.PLANT_STORE)
        self.shifted = False

    def __call__(self, environ, start_response):
        if self.shifted:
            args = dict(urllib.parse.parse_qsl(environ["QUERY_STRING"]))
            period = timedelta(milliseconds=int(args["SamplingPeriod"]))
            for key in ("StartingTime", "TerminalTime"):
                later = datetime.strptime(args[key], "%Y-%m-%d %H:%M:%S") + period
                args[key] = later.strftime("%Y-%m-%d %H:%M:%S")
            environ = dict(environ, QUERY_STRING=urllib.parse.urlencode(args))
        return self.real(environ, start_response)


def test_a_shifted_answer_is_a_gap_in_the_service_never_scored(tmp_path_factory, tmp_path):
    plant = shared_plant(tmp_path_factory)
    host = free_host()
    app = Shifting(plant)
    at = lambda hour, minute=0: datetime(2020, 6, 11, hour, minute)  # noqa: E731
    svc = service(config(plant, tmp_path / "results.sqlite", host), datetime(2020, 6, 11, 8, 43, 34))
    with ThreadedServer(app, host):
        advance(svc, at(9))
        before = stored_times(svc)
        app.shifted = True
        advance(svc, at(9, 10))
        assert stored_times(svc) == before
        (gap,) = svc.store.gaps(MODEL_ID)
        assert gap["reason"].startswith("historian answered garbage: the historian's rows for point "), gap["reason"]
        assert "are not the ticks asked for" in gap["reason"]
        app.shifted = False
        advance(svc, at(9, 30))
    assert all(g["resolved"] for g in svc.store.gaps(MODEL_ID))
    assert stored_times(svc)[-1] == at(9, 30)
