"""The stand-in historian, exercised over real HTTP on loopback.

Every server here listens on port 9000, the port the quorvel client always
uses and the historian's default, of a loopback address of its own (from
helpers.free_host), and reads a real SQLite store made by the CSV loader.
"""

import csv
import json
import logging
import math
import sqlite3
import time

import numpy as np
import pytest
import requests

from quorvel_standins import historian
from helpers import free_host
from quorvel_standins.historian import SAMPLING_PATH, HistorianApp, running_historian
from quorvel_standins.historian_store import (
    HistorianStore,
    LoadError,
    HistorianStoreError,
    load_columns,
    load_csv,
    load_samples,
    parse_timestamp,
    to_seconds,
)

PLAIN_HOST = free_host()
QUOTED_HOST = free_host()
SPARE_HOST = free_host()

FIC = "SRC1:FIC101.PV"
TI = "SRC1:TI205.PNT"
BLANK = " SRC2:LI 300.PV"  # leading and inner blanks, as a ", "-joined point list yields
ODD = "SRC3:a+b&c=1%2.PV"  # characters that mean something in a query string
WIDE = "反应器:TI1.PV"
SPARE = "SRC9:SPARE.PV"  # a column without a single value

FIXTURE_ROWS = [
    ["time", FIC, TI, BLANK, ODD, WIDE, SPARE],
    ["2024-01-01 00:00:00", "", "10", "", "4", "", ""],
    ["2024-01-01 00:00:10", "1.5", "", "7.25", "", "1e3", ""],
    ["2024-01-01 00:00:20", "2.5", "", "", "", "", ""],
    ["2024-01-01 00:00:30", "", "20", "", "", "", ""],
    ["2024-01-01 00:00:40", "-3", "", "", "", "", ""],
]
SAMPLED_POINTS = [FIC, TI, BLANK, ODD, WIDE]


def write_csv(path, rows):
    with open(path, "w", newline="", encoding="utf-8") as handle:
        csv.writer(handle).writerows(rows)
    return path


def fetch(base_url, **params):
    # the request exactly as quorvel.get_history_value sends it
    return requests.get(
        base_url + SAMPLING_PATH,
        headers={"Content-Type": "application/json;charset=utf-8"},
        params=params,
        timeout=30,
    )


def window(name, start, end, period):
    return dict(ItemName=name, StartingTime=start, TerminalTime=end, SamplingPeriod=period)


def decoded_rows(response):
    # the client's clean-up of quoted array text, then JSON
    assert response.status_code == 200, response.text
    text = response.text.replace('"[', "[").replace(']"', "]")
    return json.loads(text)


@pytest.fixture(scope="module")
def store_path(tmp_path_factory):
    folder = tmp_path_factory.mktemp("historian")
    path = folder / "plant.sqlite"
    load_csv(path, write_csv(folder / "plant.csv", FIXTURE_ROWS))
    return path


@pytest.fixture(scope="module")
def plain_url(store_path):
    with running_historian(store_path, host=PLAIN_HOST) as url:
        yield url


@pytest.fixture(scope="module")
def quoted_url(store_path):
    with running_historian(store_path, host=QUOTED_HOST, quoted=True) as url:
        yield url


# -- sampling rule -----------------------------------------------------------


@pytest.mark.parametrize(
    "start, end, period, expected",
    [
        pytest.param(
            "2024-01-01 00:00:00", "2024-01-01 00:00:40", "10000",
            [("2024-01-01 00:00:00", 1.5), ("2024-01-01 00:00:10", 1.5), ("2024-01-01 00:00:20", 2.5),
             ("2024-01-01 00:00:30", 2.5), ("2024-01-01 00:00:40", -3.0)],
            id="ticks-on-samples-and-between-first-tick-held-back",
        ),
        pytest.param(
            "2024-01-01 00:00:00", "2024-01-01 00:00:25", "10000",
            [("2024-01-01 00:00:00", 1.5), ("2024-01-01 00:00:10", 1.5), ("2024-01-01 00:00:20", 2.5)],
            id="end-off-the-grid-is-not-a-tick",
        ),
        pytest.param(
            "2024-01-01 00:00:20", "2024-01-01 00:00:20", "1000",
            [("2024-01-01 00:00:20", 2.5)],
            id="start-equals-end-one-tick",
        ),
        pytest.param(
            "2024-01-01 00:01:00", "2024-01-01 00:01:30", "15000",
            [("2024-01-01 00:01:00", -3.0), ("2024-01-01 00:01:15", -3.0), ("2024-01-01 00:01:30", -3.0)],
            id="after-last-sample-holds-it",
        ),
        pytest.param(
            "2023-12-31 23:59:00", "2023-12-31 23:59:30", "30000",
            [("2023-12-31 23:59:00", 1.5), ("2023-12-31 23:59:30", 1.5)],
            id="before-first-sample-takes-it",
        ),
        pytest.param(
            "2024-01-01 00:00:19", "2024-01-01 00:00:20", "500",
            [("2024-01-01 00:00:19", 1.5), ("2024-01-01 00:00:19.500", 1.5), ("2024-01-01 00:00:20", 2.5)],
            id="sub-second-period",
        ),
        pytest.param(
            "2024-01-01 00:00:05", "2024-01-01 00:00:05", "999999999999",
            [("2024-01-01 00:00:05", 1.5)],
            id="period-longer-than-window",
        ),
    ],
)
def test_sampling_rule(plain_url, start, end, period, expected):
    rows = decoded_rows(fetch(plain_url, **window(FIC, start, end, period)))
    assert [tuple(row) for row in rows] == expected
    assert all(type(row[1]) is float for row in rows)


@pytest.mark.parametrize(
    "start, end, period",
    [
        ("2024-01-01 00:00:00", "2024-01-01 00:00:40", "10000"),
        ("2023-12-31 23:59:50", "2024-01-01 00:00:15", "5000"),
        ("2024-01-01 00:00:07", "2024-01-01 00:00:33", "3000"),
    ],
)
def test_every_point_gives_the_same_ticks(plain_url, start, end, period):
    answers = [decoded_rows(fetch(plain_url, **window(name, start, end, period))) for name in SAMPLED_POINTS]
    ticks = [[row[0] for row in rows] for rows in answers]
    assert all(column == ticks[0] for column in ticks)
    matrix = np.transpose(np.array([[row[1] for row in rows] for rows in answers]))
    assert matrix.shape == (len(ticks[0]), len(SAMPLED_POINTS))
    assert matrix.dtype == np.float64


def test_integer_cells_are_served_as_floats(plain_url):
    response = fetch(plain_url, **window(TI, "2024-01-01 00:00:30", "2024-01-01 00:00:30", "1000"))
    assert response.text == '[["2024-01-01 00:00:30",20.0]]'
    assert response.headers["Content-Type"] == "application/json; charset=utf-8"


def test_a_day_at_five_minutes_has_289_rows(plain_url):
    rows = decoded_rows(fetch(plain_url, **window(TI, "2020-06-11 08:43:34", "2020-06-12 08:43:34", "300000")))
    assert len(rows) == 24 * 12 + 1
    assert rows[-1] == ["2020-06-12 08:43:34", 10.0]


# -- point names through form-encoded query strings ----------------------------


@pytest.mark.parametrize(
    "name, value, encoded",
    [
        (FIC, 1.5, "ItemName=SRC1%3AFIC101.PV"),
        (BLANK, 7.25, "ItemName=+SRC2%3ALI+300.PV"),
        (ODD, 4.0, "ItemName=SRC3%3Aa%2Bb%26c%3D1%252.PV"),
        (WIDE, 1000.0, "ItemName=%E5%8F%8D%E5%BA%94%E5%99%A8%3ATI1.PV"),
    ],
)
def test_point_names_travel_form_encoded(plain_url, name, value, encoded):
    response = fetch(plain_url, **window(name, "2024-01-01 00:00:10", "2024-01-01 00:00:10", "1000"))
    # requests encodes as an HTML form: blank as "+", colons and the rest as %XX
    assert encoded + "&StartingTime=2024-01-01+00%3A00%3A10&" in response.url
    assert decoded_rows(response) == [["2024-01-01 00:00:10", value]]


def test_trimmed_name_is_another_point(plain_url):
    response = fetch(plain_url, **window(BLANK.strip(), "2024-01-01 00:00:10", "2024-01-01 00:00:10", "1000"))
    assert response.status_code == 404
    assert response.json() == {"error": "unknown point 'SRC2:LI 300.PV'"}


# -- quoted form ---------------------------------------------------------------


@pytest.mark.parametrize("name", [FIC, BLANK])
def test_quoted_switch_wraps_the_same_array(plain_url, quoted_url, name):
    params = window(name, "2024-01-01 00:00:00", "2024-01-01 00:00:40", "10000")
    plain, quoted = fetch(plain_url, **params), fetch(quoted_url, **params)
    assert quoted.text == '"' + plain.text + '"'
    assert decoded_rows(quoted) == decoded_rows(plain)
    with pytest.raises(json.JSONDecodeError):
        json.loads(quoted.text)  # the quoted form is what the client must clean up


def test_quoted_switch_leaves_errors_plain(quoted_url):
    response = fetch(quoted_url, **window("X", "2024-01-01 00:00:00", "2024-01-01 00:00:40", "10000"))
    assert response.status_code == 404
    assert response.json() == {"error": "unknown point 'X'"}


# -- refused requests ----------------------------------------------------------

VALID = window(FIC, "2024-01-01 00:00:00", "2024-01-01 00:00:40", "10000")
PERIOD_MESSAGE = "SamplingPeriod must be a positive whole number of milliseconds, got {!r}"


@pytest.mark.parametrize(
    "changes, status, message",
    [
        pytest.param({"ItemName": "X"}, 404, "unknown point 'X'", id="unknown-point"),
        pytest.param({"ItemName": ""}, 404, "unknown point ''", id="empty-point-name"),
        pytest.param({"ItemName": SPARE}, 404, f"point {SPARE!r} has no samples", id="point-without-samples"),
        *[
            pytest.param({key: None}, 400, f"missing query parameter {key!r}", id=f"missing-{key}")
            for key in ("ItemName", "StartingTime", "TerminalTime", "SamplingPeriod")
        ],
        pytest.param({"ItemName": [FIC, TI]}, 400, "query parameter 'ItemName' is given 2 times", id="repeated"),
        pytest.param(
            {"StartingTime": "2024-01-01T00:00:00"}, 400,
            "StartingTime: '2024-01-01T00:00:00' is not a time of the form YYYY-MM-DD HH:MM:SS",
            id="iso-t-separator",
        ),
        pytest.param(
            {"TerminalTime": "2024-1-1 0:0:40"}, 400,
            "TerminalTime: '2024-1-1 0:0:40' is not a time of the form YYYY-MM-DD HH:MM:SS",
            id="unpadded",
        ),
        pytest.param(
            {"StartingTime": ""}, 400,
            "StartingTime: '' is not a time of the form YYYY-MM-DD HH:MM:SS", id="empty-time",
        ),
        pytest.param(
            {"TerminalTime": "2024-02-30 00:00:00"}, 400,
            "TerminalTime: '2024-02-30 00:00:00' is not a valid date and time", id="no-such-day",
        ),
        pytest.param(
            {"TerminalTime": "2023-12-31 23:59:59"}, 400,
            "TerminalTime '2023-12-31 23:59:59' is before StartingTime '2024-01-01 00:00:00'",
            id="end-before-start",
        ),
        *[
            pytest.param({"SamplingPeriod": text}, 400, PERIOD_MESSAGE.format(text), id=f"period-{text!r}")
            for text in ("0", "-5", "1.5", "1e3", "+5", " 5", "abc", "")
        ],
        pytest.param(
            {"TerminalTime": "2024-01-02 00:00:00", "SamplingPeriod": "1"}, 400,
            "the window from '2024-01-01 00:00:00' to '2024-01-02 00:00:00' every 1 ms has 86400001 ticks;"
            " at most 1000000 are served",
            id="too-many-ticks",
        ),
    ],
)
def test_bad_requests_get_a_json_error(plain_url, changes, status, message):
    params = {key: value for key, value in {**VALID, **changes}.items() if value is not None}
    response = fetch(plain_url, **params)
    assert (response.status_code, response.json()) == (status, {"error": message})
    assert response.headers["Content-Type"] == "application/json; charset=utf-8"


def test_tick_cap_is_inclusive(plain_url, monkeypatch):
    monkeypatch.setattr(historian, "MAX_TICKS", 5)
    assert len(decoded_rows(fetch(plain_url, **VALID))) == 5
    response = fetch(plain_url, **{**VALID, "SamplingPeriod": "8000"})
    assert response.status_code == 400
    assert "has 6 ticks; at most 5 are served" in response.json()["error"]


@pytest.mark.parametrize(
    "method, path, status, message",
    [
        ("GET", "/", 404, f"no such path '/'; the historian serves {SAMPLING_PATH!r}"),
        ("GET", SAMPLING_PATH + "/", 404, f"no such path {SAMPLING_PATH + '/'!r}; the historian serves {SAMPLING_PATH!r}"),
        ("POST", SAMPLING_PATH, 405, "method POST is not allowed; use GET"),
    ],
)
def test_other_paths_and_methods(plain_url, method, path, status, message):
    response = requests.request(method, plain_url + path, params=VALID, timeout=30)
    assert (response.status_code, response.json()) == (status, {"error": message})


@pytest.mark.parametrize("verbose", [False, True])
def test_requests_are_logged_only_when_asked(store_path, caplog, verbose):
    def logged():
        return [record.getMessage() for record in caplog.records if record.name == "quorvel_standins.historian"]

    with caplog.at_level(logging.DEBUG):
        with running_historian(store_path, host="127.0.0.1", port=0, verbose=verbose) as url:
            decoded_rows(fetch(url, **VALID))
            fetch(url, ItemName="X")
            # A request is logged just after its answer is sent.
            deadline = time.monotonic() + 10
            while len(logged()) < (2 if verbose else 0) and time.monotonic() < deadline:
                time.sleep(0.01)
            time.sleep(0.05)
    logged = logged()
    if verbose:
        assert [message.split('"')[1].split()[0] for message in logged] == ["GET", "GET"]
        assert [message.rsplit(" ", 1)[1] for message in logged] == ["200", "400"]
    else:
        assert logged == []


@pytest.mark.parametrize("content", [None, b"not a database at all", "other-tables"])
def test_app_refuses_a_file_that_is_not_a_store(tmp_path, content):
    path = tmp_path / "plant.sqlite"
    if content == "other-tables":
        with sqlite3.connect(path) as conn:
            conn.execute("CREATE TABLE unrelated (x)")
        conn.close()
    elif content is not None:
        path.write_bytes(content)
    with pytest.raises(HistorianStoreError, match="plant.sqlite"):
        HistorianApp(path)


def test_a_store_written_before_its_layout_had_a_number_is_read_and_upgraded(tmp_path):
    path = tmp_path / "plant.sqlite"
    with sqlite3.connect(path) as conn:
        conn.executescript("CREATE TABLE point (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
                           "CREATE TABLE sample (point_id INTEGER NOT NULL REFERENCES point(id), t INTEGER NOT NULL,"
                           " value REAL NOT NULL, PRIMARY KEY (point_id, t)) WITHOUT ROWID;"
                           "INSERT INTO point VALUES (1, 'FI101'); INSERT INTO sample VALUES (1, 0, 2.5);")
    conn.close()
    with HistorianStore(path) as store:
        assert store.point_names() == ["FI101"] and store.sample_count("FI101") == 1
    with HistorianStore(path, create=True) as store:
        store.add_samples([("FI101", "1970-01-01 00:00:01", 3.5)])
    with sqlite3.connect(path) as conn:
        assert conn.execute("PRAGMA user_version").fetchone() == (1,)
        assert conn.execute("PRAGMA journal_mode").fetchone() == ("wal",)
    conn.close()


# -- loader ------------------------------------------------------------------


def test_csv_round_trip(store_path):
    with HistorianStore(store_path) as store:
        assert sorted(store.point_names()) == sorted(SAMPLED_POINTS + [SPARE])
        stored = {name: store.sample_count(name) for name in SAMPLED_POINTS + [SPARE]}
        assert stored == {FIC: 3, TI: 2, BLANK: 1, ODD: 1, WIDE: 1, SPARE: 0}
        for row in FIXTURE_ROWS[1:]:
            start_ms = to_seconds(parse_timestamp(row[0])) * 1000
            for name, cell in zip(FIXTURE_ROWS[0][1:], row[1:]):
                if cell:
                    assert store.sample(name, start_ms, 1, 1000) == [float(cell)]


def test_reloading_replaces_per_point_and_time(tmp_path):
    store = tmp_path / "plant.sqlite"
    first = write_csv(tmp_path / "a.csv", [["time", FIC], ["2024-01-01 00:00:00", "1"], ["2024-01-01 00:00:10", "2"]])
    second = write_csv(tmp_path / "b.csv", [["time", FIC, TI], ["2024-01-01 00:00:10", "5", "7"]])
    assert load_csv(store, first) == 2
    assert load_csv(store, first) == 2
    assert load_csv(store, second) == 2
    with HistorianStore(store) as opened:
        assert opened.sample_count(FIC) == 2
        start_ms = to_seconds(parse_timestamp("2024-01-01 00:00:00")) * 1000
        assert opened.sample(FIC, start_ms, 2, 10_000) == [1.0, 5.0]
        assert opened.sample(TI, start_ms, 2, 10_000) == [7.0, 7.0]


def test_python_loaders_feed_the_server(tmp_path):
    store = tmp_path / "plant.sqlite"
    times = ["2024-01-01 00:00:00", parse_timestamp("2024-01-01 00:00:10")]
    assert load_columns(store, times, {FIC: np.array([1.0, np.nan]), TI: [None, 3]}) == 2
    assert load_samples(store, [(TI, "2024-01-01 00:00:20", np.float32(4.5))]) == 1
    with running_historian(store, host=SPARE_HOST) as url:
        fic = decoded_rows(fetch(url, **window(FIC, "2024-01-01 00:00:00", "2024-01-01 00:00:20", "10000")))
        ti = decoded_rows(fetch(url, **window(TI, "2024-01-01 00:00:00", "2024-01-01 00:00:20", "10000")))
    assert [row[1] for row in fic] == [1.0, 1.0, 1.0]
    assert [row[1] for row in ti] == [3.0, 3.0, 4.5]


@pytest.mark.parametrize(
    "rows, message",
    [
        ([], "line 1: expected a header 'time,<point>,...', found an empty file"),
        ([[], ["time", FIC]], "line 1: expected a header 'time,<point>,...', found an empty line"),
        ([["Time", FIC]], "line 1: the first column must be 'time', found 'Time'"),
        ([["time"]], "line 1: the header names no points after 'time'"),
        ([["time", FIC, "", TI]], "line 1: column 3 has an empty point name"),
        ([["time", FIC, TI, FIC]], f"line 1: point {FIC!r} appears in columns 2 and 4"),
        (
            [["time", FIC], ["2024-01-01 00:00:00", "1"], ["2024-01-01 00:00:10", "1", "2"]],
            "line 3: 3 cells, the header has 2",
        ),
        (
            [["time", FIC], ["2024-01-01 00:00:00", "1"], ["2024/01/01 00:00:10", "1"]],
            "line 3, column 'time': '2024/01/01 00:00:10' is not a time of the form YYYY-MM-DD HH:MM:SS",
        ),
        (
            [["time", FIC, TI], ["2024-01-01 00:00:00", "1", "2"], ["2024-01-01 00:00:10", "1", "abc"]],
            f"line 3, column {TI!r}: 'abc' is not a number",
        ),
        *[
            ([["time", FIC], ["2024-01-01 00:00:00", cell]], f"line 2, column {FIC!r}: {cell!r} is not a number")
            for cell in ("nan", "inf", "1_000", "1,5", "0x10")
        ],
        ([["time", FIC], ["2024-01-01 00:00:00", "1e999"]], f"line 2, column {FIC!r}: '1e999' is out of range"),
    ],
)
def test_csv_errors_name_line_and_column(tmp_path, rows, message):
    store = tmp_path / "plant.sqlite"
    load_csv(store, write_csv(tmp_path / "good.csv", [["time", "KEEP"], ["2024-01-01 00:00:00", "1"]]))
    bad = write_csv(tmp_path / "bad.csv", rows)
    with pytest.raises(LoadError) as raised:
        load_csv(store, bad)
    assert str(raised.value) == f"{bad} {message}"
    with HistorianStore(store) as opened:  # a refused file leaves nothing behind
        assert opened.point_names() == ["KEEP"]
        assert opened.sample_count("KEEP") == 1


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda p: load_columns(p, ["2024-01-01 00:00:00"], {FIC: [1, 2]}), f"point {FIC!r} has 2 values for 1 times"),
        (
            lambda p: load_columns(p, ["2024-01-01 00:00:00", "yesterday"], {FIC: [1, 2]}),
            "time 1: 'yesterday' is not a time of the form YYYY-MM-DD HH:MM:SS",
        ),
        (
            lambda p: load_columns(p, ["2024-01-01 00:00:00"], {FIC: ["1.5"]}),
            f"point {FIC!r}, time 0 (2024-01-01 00:00:00): '1.5' is not a number",
        ),
        (
            lambda p: load_samples(p, [(FIC, "2024-01-01 00:00:00", 1.0), (FIC, "2024-01-01 00:00:01", math.inf)]),
            f"sample 1 of point {FIC!r}: inf is not a finite number",
        ),
        (lambda p: load_samples(p, [(FIC, "2024-01-01 00:00:00")]), f"sample 0: expected (point, time, value), got ({FIC!r}, '2024-01-01 00:00:00')"),
        (lambda p: load_samples(p, [(FIC, "2024-01-01 00:00:00", True)]), f"sample 0 of point {FIC!r}: True is not a number"),
    ],
)
def test_python_loader_errors(tmp_path, call, message):
    store = tmp_path / "plant.sqlite"
    with pytest.raises(LoadError) as raised:
        call(store)
    assert str(raised.value) == message
    with HistorianStore(store) as opened:
        assert opened.point_names() == []


# -- command line ----------------------------------------------------------------


def test_cli_load_reports_count_and_errors(tmp_path, capsys):
    store = tmp_path / "plant.sqlite"
    good = write_csv(tmp_path / "good.csv", FIXTURE_ROWS)
    assert historian.main(["load", str(store), str(good)]) == 0
    assert capsys.readouterr().out == f"quorvel-historian: loaded 8 samples from {good} into {store}\n"
    bad = write_csv(tmp_path / "bad.csv", [["time", FIC], ["2024-01-01 00:00:00", "x"]])
    assert historian.main(["load", str(store), str(bad)]) == 1
    assert capsys.readouterr().err == f"quorvel-historian: error: {bad} line 2, column {FIC!r}: 'x' is not a number\n"
    assert historian.main(["load", str(store), str(tmp_path / "absent.csv")]) == 1
    assert capsys.readouterr().err.startswith(f"quorvel-historian: error: cannot read {tmp_path / 'absent.csv'}: ")


def test_cli_serve_refuses_missing_store_and_busy_port(store_path, tmp_path, capsys):
    absent = tmp_path / "absent.sqlite"
    assert historian.main(["serve", str(absent), "--host", SPARE_HOST]) == 1
    assert capsys.readouterr().err == f"quorvel-historian: error: historian store {str(absent)!r} does not exist\n"
    with running_historian(store_path, host=SPARE_HOST):
        assert historian.main(["serve", str(store_path), "--host", SPARE_HOST]) == 1
    assert capsys.readouterr().err == f"quorvel-historian: error: cannot listen on {SPARE_HOST}:9000: Address already in use\n"


@pytest.mark.parametrize("replace", ["renamed over", "rewritten in place"])
def test_a_store_replaced_while_serving_is_read_anew(tmp_path, replace):
    store, other = tmp_path / "plant.sqlite", tmp_path / "other.sqlite"
    load_samples(store, [(FIC, "2024-01-01 00:00:00", 1.0)])
    load_samples(other, [(FIC, "2024-01-01 00:00:00", 7.0)])
    with running_historian(store, host=SPARE_HOST) as url:
        before = fetch(url, **VALID)
        if replace == "renamed over":
            other.replace(store)
        else:
            store.write_bytes(other.read_bytes())
        after = fetch(url, **VALID)
    # a window of one chunk is sent whole, with its length
    assert int(before.headers["Content-Length"]) == len(before.content)
    assert [row[1] for row in decoded_rows(before)] == [1.0] * 5
    assert [row[1] for row in decoded_rows(after)] == [7.0] * 5


def test_store_removed_while_serving_is_reported_not_crashed(tmp_path):
    store = tmp_path / "plant.sqlite"
    load_samples(store, [(FIC, "2024-01-01 00:00:00", 1.0)])
    with running_historian(store, host=SPARE_HOST) as url:
        store.unlink()
        response = fetch(url, **VALID)
        assert (response.status_code, response.json()) == (
            500, {"error": f"historian store {str(store)!r} does not exist"}
        )
        store.write_bytes(b"")  # an empty file is an empty SQLite database, without tables
        response = fetch(url, **VALID)
        assert response.status_code == 500
        assert response.json()["error"].startswith(f"{str(store)!r} is not a historian store")
