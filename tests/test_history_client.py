"""get_history_value over real HTTP on loopback.

A small recording historian (Werkzeug, threaded) listens on port 9000, the
port the client always uses, of a loopback address of its own (from
helpers.free_host); it keeps every request as it arrived and answers from
per-test series. The last tests run the client against the project's own
historian, on an address of its own too.
"""

import csv
import json
import threading
import types

import numpy as np
import pytest
import requests
from werkzeug.serving import make_server
from werkzeug.wrappers import Request, Response

import quorvel
from helpers import free_host, module_entries
from quorvel_standins.historian import running_historian
from quorvel_standins.historian_store import load_csv

RECORDING_HOST = free_host()
SILENT_HOST = free_host()  # nothing listens here
PATH = "/ulvowebapi/ulvotime/GetSamplingValueArrayFloat"
WINDOW = "2024-01-01 00:00:00,2024-01-01 01:00:00"


class RecordingHistorian:
    """WSGI app: records each request, answers `answer(args)` or the series.

    `series` maps a point name, or a (point name, start) pair, to its values;
    the answer is the JSON array of rows ["<tick>", value], optionally
    wrapped in one pair of quotation marks (`quoted`).
    """

    def __init__(self):
        self.reset()

    def reset(self):
        self.requests = []
        self.series = {}
        self.quoted = False
        self.answer = None
        self.release = threading.Event()

    def rows_for(self, args):
        name, start = args.get("ItemName"), args.get("StartingTime")
        values = self.series.get((name, start), self.series.get(name))
        if values is None:
            return 404, json.dumps({"error": f"unknown point {name!r}"})
        body = json.dumps([[f"tick {i}", v] for i, v in enumerate(values)])
        return 200, f'"{body}"' if self.quoted else body

    def __call__(self, environ, start_response):
        request = Request(environ)
        self.requests.append({
            "method": request.method,
            "path": request.path,
            "query": request.query_string.decode("ascii"),
            "args": list(request.args.items(multi=True)),
            "headers": dict(request.headers),
            "body": request.get_data(),
        })
        status, body = (self.answer or self.rows_for)(request.args)
        return Response(body, status=status, content_type="application/json; charset=utf-8")(environ, start_response)


@pytest.fixture(scope="module")
def recorder():
    app = RecordingHistorian()
    server = make_server(RECORDING_HOST, 9000, app, threaded=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield app
    app.release.set()
    server.shutdown()
    thread.join()
    server.server_close()


@pytest.fixture
def historian(recorder, monkeypatch):
    recorder.reset()
    for name in ("QUORVEL_CONFIG", "QUORVEL_HISTORIAN_TIMEOUT"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("QUORVEL_HISTORIAN_HOST", RECORDING_HOST)
    yield recorder
    recorder.release.set()  # lets a held answer finish


def requested(historian, key="ItemName"):
    return [dict(r["args"])[key] for r in historian.requests]


# -- the request ----------------------------------------------------------------


def test_one_request_in_its_exact_form(historian):
    historian.series["SRC1:FIC101.PV"] = [1.5]
    quorvel.get_history_value("SRC1:FIC101.PV", WINDOW, 300000)
    [request] = historian.requests
    assert request["method"] == "GET" and request["path"] == PATH and request["body"] == b""
    assert request["query"] == ("ItemName=SRC1%3AFIC101.PV&StartingTime=2024-01-01+00%3A00%3A00"
                                "&TerminalTime=2024-01-01+01%3A00%3A00&SamplingPeriod=300000")
    assert request["headers"]["Content-Type"] == "application/json;charset=utf-8"
    assert not {"Cookie", "Authorization"} & set(request["headers"])


@pytest.mark.parametrize("points, encoded", [
    ("A, B", ["A", "+B"]),  # the blank after the comma stays part of the name
    (" SRC2:LI 300.PV", ["+SRC2%3ALI+300.PV"]),
    ("a+b&c=1%2;x", ["a%2Bb%26c%3D1%252%3Bx"]),
    ("反应器:TI1", ["%E5%8F%8D%E5%BA%94%E5%99%A8%3ATI1"]),
    ("A,", ["A", ""]),  # a trailing comma asks for an empty name
])
def test_point_names_are_form_encoded_as_they_stand(historian, points, encoded):
    for name in points.split(","):
        historian.series[name] = [1]
    result = quorvel.get_history_value(points, WINDOW, 1000)
    assert [r["query"].split("&")[0] for r in historian.requests] == [f"ItemName={e}" for e in encoded]
    assert result.shape == (1, len(encoded))


def test_requests_go_point_by_point_then_window_by_window(historian):
    for name in "ABC":
        historian.series[name] = [0]
    quorvel.get_history_value("A,B,C", "s1,e1;s2,e2", "10")
    assert [(dict(r["args"])["ItemName"], dict(r["args"])["StartingTime"], dict(r["args"])["TerminalTime"])
            for r in historian.requests] == [("A", "s1", "e1"), ("A", "s2", "e2"), ("B", "s1", "e1"),
                                             ("B", "s2", "e2"), ("C", "s1", "e1"), ("C", "s2", "e2")]
    assert all([key for key, _ in r["args"]] == ["ItemName", "StartingTime", "TerminalTime", "SamplingPeriod"]
               for r in historian.requests)


def test_a_window_with_three_parts_uses_the_first_two(historian):
    historian.series["A"] = [1]
    quorvel.get_history_value("A", "2024-01-01 00:00:00,2024-01-01 00:10:00,ignored", 5)
    assert historian.requests[0]["args"] == [("ItemName", "A"), ("StartingTime", "2024-01-01 00:00:00"),
                                             ("TerminalTime", "2024-01-01 00:10:00"), ("SamplingPeriod", "5")]


class RecordingRequests(types.ModuleType):
    """Hands every call on to the real requests.get, keeping what it got."""

    def __init__(self):
        super().__init__("requests")
        self.calls = []

    def get(self, *args, **kwargs):
        self.calls.append((args, list(kwargs.items())))
        return requests.get(*args, **kwargs)


@pytest.mark.parametrize("setting, timeout", [(None, 30.0), ("2.5", 2.5), ("7", 7.0)])
def test_the_client_call_with_its_time_out(historian, monkeypatch, setting, timeout):
    if setting is not None:
        monkeypatch.setenv("QUORVEL_HISTORIAN_TIMEOUT", setting)
    recording = RecordingRequests()
    monkeypatch.setattr(quorvel, "requests", recording)
    historian.series["A"] = [1]
    interval = 300000
    quorvel.get_history_value("A", "s,e", interval)
    [(args, kwargs)] = recording.calls
    assert args == (f"http://{RECORDING_HOST}:9000{PATH}",)
    assert [key for key, _ in kwargs] == ["headers", "params", "timeout", "stream", "allow_redirects"]
    kwargs = dict(kwargs)
    assert kwargs["stream"] is True and kwargs["allow_redirects"] is False
    assert kwargs["headers"] == {"Content-Type": "application/json;charset=utf-8"}
    assert list(kwargs["params"].items()) == [("ItemName", "A"), ("StartingTime", "s"), ("TerminalTime", "e"),
                                              ("SamplingPeriod", interval)]
    assert kwargs["params"]["SamplingPeriod"] is interval
    assert kwargs["timeout"] == timeout and type(kwargs["timeout"]) is float


# -- the history matrix -----------------------------------------------------------


@pytest.mark.parametrize("series, points, expected, dtype", [
    ({"A": [1, 2, 3]}, "A", [[1], [2], [3]], np.int_),
    ({"A": [1, 2], "B": [1.5, 2]}, "A,B", [[1, 1.5], [2, 2]], np.float64),
    ({"A": [1e3, -2], "B": [3, 4]}, "A,B", [[1000.0, 3], [-2, 4]], np.float64),
    ({"A": [], "B": []}, "A,B", np.zeros((0, 2)), np.float64),
    ({"A": [5], "": [6]}, "A,", [[5, 6]], np.int_),
    ({f"P{j}": [10 * j + i for i in range(10)] for j in range(3)}, "P0,P1,P2",
     [[10 * j + i for j in range(3)] for i in range(10)], np.int_),
])
@pytest.mark.parametrize("quoted", [False, True])
def test_one_row_per_sample_one_column_per_point(historian, series, points, expected, dtype, quoted):
    historian.series.update(series)
    historian.quoted = quoted
    result = quorvel.get_history_value(points, WINDOW, 1000)
    assert result.dtype == dtype
    np.testing.assert_array_equal(result, np.array(expected, dtype=dtype).reshape(result.shape))
    assert result.shape == np.shape(expected)


def test_only_the_second_element_of_a_row_is_the_value(historian):
    historian.answer = lambda args: (200, '[["t0", 1.5, "good", 7], ["t1", 2.5, "bad"]]')
    np.testing.assert_array_equal(quorvel.get_history_value("A", WINDOW, 1), [[1.5], [2.5]])


def test_several_windows_join_in_window_order(historian):
    historian.series.update({("A", "s1"): [1, 2], ("A", "s2"): [3], ("B", "s1"): [4], ("B", "s2"): [5, 6]})
    result = quorvel.get_history_value("A,B", "s1,e1;s2,e2", 1)
    np.testing.assert_array_equal(result, [[1, 4], [2, 5], [3, 6]])


def test_points_of_different_lengths_are_refused_by_name(historian):
    historian.series.update({"A": [1, 2, 3], "B": [1, 2, 3], "C": [1], "D": []})
    with pytest.raises(ValueError) as excinfo:
        quorvel.get_history_value("A,B,C,D", WINDOW, 1)
    assert str(excinfo.value) == "the points returned different numbers of values: 'A' has 3, 'C' has 1, 'D' has 0"
    assert module_entries(excinfo) == [("quorvel.get_history_value", 233)]


def test_many_differing_points_are_summarised(historian):
    names = [f"P{j}" for j in range(15)]
    historian.series.update({name: [0] * j for j, name in enumerate(names)})
    with pytest.raises(ValueError, match=r"^the points returned different numbers of values: 'P0' has 0, 'P1' has 1,"
                                         r" .*'P9' has 9, and 5 more points differ$"):
        quorvel.get_history_value(",".join(names), WINDOW, 1)


# -- failures -------------------------------------------------------------------

# points, time, answer (status, body) or None for the series, error, line,
# number of requests sent before the failure
FAILURES = [
    (123, WINDOW, None, AttributeError, 218, 0),
    ("A", None, None, AttributeError, 219, 0),
    ("A", "2024-01-01 00:00:00", None, IndexError, 224, 0),
    ("A,B", WINDOW + ";", None, IndexError, 224, 1),
    ("A", WINDOW, (404, '[["t", 1]]'), requests.HTTPError, 226, 1),
    ("A", WINDOW, (500, '[["t", 1]]'), requests.HTTPError, 226, 1),
    ("A,B", WINDOW, (200, "<html>busy</html>"), json.JSONDecodeError, 228, 1),
    ("A", WINDOW, (200, "5"), TypeError, 230, 1),
    ("A", WINDOW, (200, "null"), TypeError, 230, 1),
    ("A", WINDOW, (200, '{"error": "no such point"}'), TypeError, 230, 1),
    ("A", WINDOW, (200, '"text"'), TypeError, 230, 1),
    ("A", WINDOW, (200, '[["t", 1], ["t"]]'), IndexError, 231, 1),
    ("A", WINDOW, (200, "[5]"), TypeError, 231, 1),
    ("A", WINDOW, (200, '[["t", null]]'), TypeError, 231, 1),
    ("A", WINDOW, (200, '[["t", "1.5"]]'), TypeError, 231, 1),
    ("A", WINDOW, (200, '[["t", true]]'), TypeError, 231, 1),
    ("A", WINDOW, (200, '["ab"]'), TypeError, 231, 1),
]


@pytest.mark.parametrize("points, time, answer, error, line, sent", FAILURES)
def test_failures_report_their_line(historian, points, time, answer, error, line, sent):
    historian.series.update({"A": [1], "B": [2]})
    if answer is not None:
        historian.answer = lambda args: answer
    with pytest.raises(error) as excinfo:
        quorvel.get_history_value(points, time, 1000)
    assert module_entries(excinfo) == [("quorvel.get_history_value", line)]
    assert len(historian.requests) == sent


@pytest.mark.parametrize("body, message", [
    ('{"error": "no such point"}', "the historian answered a JSON object instead of an array of rows for point 'A' in "
                                   "window '2024-01-01 00:00:00,2024-01-01 01:00:00'"),
    ('[["t", 1], ["t", null]]', "the historian's row 1 for point 'A' in window "
                                "'2024-01-01 00:00:00,2024-01-01 01:00:00' holds null, not a number, as its value"),
])
def test_answers_that_are_not_rows_of_numbers_say_where(historian, body, message):
    historian.answer = lambda args: (200, body)
    with pytest.raises(TypeError) as excinfo:
        quorvel.get_history_value("A", WINDOW, 1)
    assert str(excinfo.value) == message


def test_an_unreachable_historian_is_the_clients_error(historian, monkeypatch):
    monkeypatch.setenv("QUORVEL_HISTORIAN_HOST", SILENT_HOST)
    with pytest.raises(requests.ConnectionError) as excinfo:
        quorvel.get_history_value("A", WINDOW, 1)
    assert module_entries(excinfo) == [("quorvel.get_history_value", 226)]


def test_a_silent_historian_times_out(historian, monkeypatch):
    monkeypatch.setenv("QUORVEL_HISTORIAN_TIMEOUT", "0.2")

    def hold(args):
        historian.release.wait()
        return 200, "[]"

    historian.answer = hold
    with pytest.raises(requests.Timeout) as excinfo:
        quorvel.get_history_value("A", WINDOW, 1)
    assert module_entries(excinfo) == [("quorvel.get_history_value", 226)]


@pytest.mark.parametrize("setting", ["soon", "0", "-1", "nan"])
def test_a_bad_time_out_setting_is_named(historian, monkeypatch, setting):
    monkeypatch.setenv("QUORVEL_HISTORIAN_TIMEOUT", setting)
    with pytest.raises(ValueError, match="QUORVEL_HISTORIAN_TIMEOUT") as excinfo:
        quorvel.get_history_value("A", WINDOW, 1)
    assert module_entries(excinfo) == [("quorvel.get_history_value", 215)]
    assert historian.requests == []


@pytest.mark.parametrize("setting", ["http://plant", "plant:9000", "plant/ulvo", "user@plant", "pl ant", "[plant]",
                                     "[::1"])
def test_a_historian_host_with_more_than_a_host_is_refused(historian, monkeypatch, setting):
    monkeypatch.setenv("QUORVEL_HISTORIAN_HOST", setting)
    with pytest.raises(ValueError) as excinfo:
        quorvel.get_history_value("A", WINDOW, 1)
    assert str(excinfo.value).startswith("setting QUORVEL_HISTORIAN_HOST must be a bare host name or address")
    assert setting not in str(excinfo.value)
    assert module_entries(excinfo) == [("quorvel.get_history_value", 215)]


class Sent(Exception):
    pass


@pytest.mark.parametrize("setting, url_host", [("::1", "[::1]"), ("[fe80::1]", "[fe80::1]"),
                                               ("historian.plant.local", "historian.plant.local")])
def test_the_url_is_built_around_the_host(historian, monkeypatch, setting, url_host):
    monkeypatch.setenv("QUORVEL_HISTORIAN_HOST", setting)
    urls = []

    def get(url, **kwargs):
        urls.append(url)
        raise Sent

    monkeypatch.setattr(quorvel, "requests", types.SimpleNamespace(get=get))
    with pytest.raises(Sent):
        quorvel.get_history_value("A", WINDOW, 1)
    assert urls == [f"http://{url_host}:9000{PATH}"]


def held_response(body, status=200):
    """A response as caller code builds one: its body held, no raw stream."""
    response = requests.Response()
    response.status_code = status
    response._content = body
    response.encoding = "utf-8"
    return response


@pytest.mark.parametrize(
    "body, status, max_bytes, expected",
    [
        (b'[["t0", 1.5], ["t1", 2]]', 200, None, [[1.5], [2.0]]),
        (b'"[[\"t0\", 3]]"', 200, None, [[3]]),
        (b'[["t0", 1.5], ["t1", 2]]', 200, "10", (ValueError, "larger than 10 bytes")),
        (b'{"error": "down"}', 503, None, (requests.HTTPError, "503")),
    ],
)
def test_a_response_that_holds_its_body(historian, monkeypatch, body, status, max_bytes, expected):
    if max_bytes is not None:
        monkeypatch.setenv("QUORVEL_HISTORIAN_MAX_BYTES", max_bytes)
    get = lambda url, **kwargs: held_response(body, status)
    monkeypatch.setattr(quorvel, "requests", types.SimpleNamespace(get=get, exceptions=requests.exceptions))
    if isinstance(expected, list):
        assert quorvel.get_history_value("A", WINDOW, 1).tolist() == expected
    else:
        with pytest.raises(expected[0], match=expected[1]):
            quorvel.get_history_value("A", WINDOW, 1)


@pytest.mark.parametrize("name, line", [("requests", 226), ("json", 228), ("np", 233)])
def test_modules_are_looked_up_at_each_use(historian, monkeypatch, name, line):
    historian.series["A"] = [1]
    monkeypatch.delattr(quorvel, name)
    with pytest.raises(NameError, match=f"name '{name}' is not defined") as excinfo:
        quorvel.get_history_value("A", WINDOW, 1)
    assert module_entries(excinfo) == [("quorvel.get_history_value", line)]


# -- against the project's own historian -------------------------------------------

FIC, LEVEL = "SRC1:FIC101.PV", " SRC2:LI 300.PV"
CSV_ROWS = [
    ["time", FIC, LEVEL],
    ["2024-01-01 00:00:00", "1.5", "10"],
    ["2024-01-01 00:00:10", "", "20"],
    ["2024-01-01 00:00:20", "2.5", ""],
    ["2024-01-01 00:00:30", "-3", ""],
]


@pytest.fixture(scope="module")
def project_store(tmp_path_factory):
    directory = tmp_path_factory.mktemp("historian")
    with open(directory / "plant.csv", "w", newline="", encoding="utf-8") as handle:
        csv.writer(handle).writerows(CSV_ROWS)
    load_csv(directory / "plant.db", directory / "plant.csv")
    return directory / "plant.db"


@pytest.mark.parametrize("quoted", [False, True])
def test_against_the_project_historian(project_store, monkeypatch, quoted):
    host = free_host()
    monkeypatch.delenv("QUORVEL_CONFIG", raising=False)
    monkeypatch.setenv("QUORVEL_HISTORIAN_HOST", host)
    with running_historian(project_store, host=host, quoted=quoted):
        result = quorvel.get_history_value(f"{FIC},{LEVEL}", "2024-01-01 00:00:00,2024-01-01 00:00:30", 10000)
        with pytest.raises(requests.HTTPError) as excinfo:
            quorvel.get_history_value("SRC9:NONE.PV", "2024-01-01 00:00:00,2024-01-01 00:00:30", 10000)
    assert result.dtype == np.float64
    np.testing.assert_array_equal(result, [[1.5, 10], [1.5, 20], [2.5, 20], [-3, 20]])
    assert excinfo.value.response.status_code == 404
    assert module_entries(excinfo) == [("quorvel.get_history_value", 226)]
