"""The stand-in historian against slow, greedy and odd clients, on loopback.

Each server here listens on a free port of a loopback address with small limits, so
that what a hostile client would need minutes or thousands of sockets for
happens in a fraction of a second.
"""

import logging
import random
import socket
import sqlite3
import threading

import pytest
import requests

from quorvel_standins.historian import SAMPLING_PATH, ServerLimits, running_historian
from quorvel_standins.historian_store import HistorianStore, LoadError, load_csv, load_samples

HOST = f"127.15.{random.randrange(256)}.{random.randrange(1, 255)}"  # apart from the suite's other servers
POINT = "SRC1:FIC101.PV"
VALID = dict(ItemName=POINT, StartingTime="2024-01-01 00:00:00", TerminalTime="2024-01-01 00:00:40",
             SamplingPeriod="10000")
HEAD = f"GET {SAMPLING_PATH}?ItemName=X HTTP/1.1\r\nHost: historian\r\n".encode()


@pytest.fixture
def store(tmp_path):
    path = tmp_path / "plant.sqlite"
    load_samples(path, [(POINT, "2024-01-01 00:00:00", 1.5), (POINT, "2024-01-01 00:00:20", 2.5)])
    return path


def fetch(url, **params):
    return requests.get(url + SAMPLING_PATH, params=params or VALID, timeout=10)


def stalled_socket(url, head=HEAD):
    port = int(url.rsplit(":", 1)[1])
    sock = socket.create_connection((HOST, port), timeout=10)
    sock.sendall(head)
    return sock


def read_until_closed(sock):
    received = b""
    while True:
        try:
            data = sock.recv(65536)
        except ConnectionResetError:
            data = b""
        if not data:
            return received
        received += data


def test_a_request_head_that_never_ends_gets_408_and_is_closed(store):
    with running_historian(store, host=HOST, port=0, limits=ServerLimits(head_timeout=0.3)) as url:
        with stalled_socket(url) as sock:
            answer = read_until_closed(sock)
    assert answer.startswith(b"HTTP/1.1 408 Request Timeout\r\n")
    assert b'{"error": "the request line and headers did not arrive within 0.3 s"}' in answer


def test_a_trickled_request_head_is_cut_off_although_bytes_keep_coming(store):
    # one byte every 20 ms: each read is quick, the head as a whole is not
    with running_historian(store, host=HOST, port=0, limits=ServerLimits(head_timeout=0.3)) as url:
        with stalled_socket(url, head=b"G") as sock:
            sent = 1
            closed = threading.Event()
            try:
                while sent < 500:
                    sock.settimeout(0.02)
                    try:
                        if sock.recv(65536) == b"":
                            break
                        closed.set()  # the 408; its close follows
                    except socket.timeout:
                        pass
                    sock.sendall(HEAD[sent % len(HEAD):sent % len(HEAD) + 1])
                    sent += 1
            except (BrokenPipeError, ConnectionResetError):
                pass
    assert sent < 500, "the server kept a trickling client for 10 s"


def test_an_idle_connection_is_closed_without_an_answer(store):
    with running_historian(store, host=HOST, port=0, limits=ServerLimits(head_timeout=0.3)) as url:
        with stalled_socket(url, head=b"") as sock:
            assert read_until_closed(sock) == b""


def test_a_kept_alive_connection_serves_again_then_closes_when_idle(store):
    query = f"{SAMPLING_PATH}?ItemName={POINT.replace(':', '%3A')}&StartingTime=2024-01-01+00%3A00%3A00" \
            "&TerminalTime=2024-01-01+00%3A00%3A00&SamplingPeriod=1000"
    request = f"GET {query} HTTP/1.1\r\nHost: historian\r\n\r\n".encode()
    with running_historian(store, host=HOST, port=0, limits=ServerLimits(head_timeout=0.5)) as url:
        with stalled_socket(url, head=request + request) as sock:
            answer = read_until_closed(sock)
    assert answer.count(b"HTTP/1.1 200 OK\r\n") == 2
    assert answer.count(b'[["2024-01-01 00:00:00",1.5]') == 2
    assert b"408" not in answer


def test_stalled_connections_hold_no_thread_and_do_not_lock_out_a_request(store):
    limits = ServerLimits(head_timeout=30, max_connections=20)
    with running_historian(store, host=HOST, port=0, limits=limits) as url:
        threads = threading.active_count()
        stalled = [stalled_socket(url) for _ in range(60)]
        try:
            response = fetch(url)
            assert threading.active_count() <= threads + 1  # the pool's one worker, started on demand
        finally:
            for sock in stalled:
                sock.close()
    assert response.status_code == 200
    assert [row[1] for row in response.json()] == [1.5, 1.5, 2.5, 2.5, 2.5]


def test_the_oldest_stalled_connection_makes_room(store):
    limits = ServerLimits(head_timeout=30, max_connections=4)
    with running_historian(store, host=HOST, port=0, limits=limits) as url:
        first = stalled_socket(url)
        others = [stalled_socket(url) for _ in range(3)]
        newest = stalled_socket(url)
        try:
            assert read_until_closed(first) == b""
            newest.settimeout(0.2)
            with pytest.raises(socket.timeout):
                newest.recv(1)  # still open, still waited for
        finally:
            for sock in [first, *others, newest]:
                sock.close()


def test_answers_over_the_tick_budget_wait_then_get_503(store, monkeypatch):
    from quorvel_standins import historian

    monkeypatch.setattr(historian, "MAX_TICKS", 2_000_000)
    limits = ServerLimits(max_ticks_in_flight=1000, queue_wait=0.2)
    large = f"{SAMPLING_PATH}?ItemName={POINT.replace(':', '%3A')}&StartingTime=2024-01-01+00%3A00%3A00" \
            "&TerminalTime=2024-01-12+00%3A00%3A00&SamplingPeriod=1000"
    with running_historian(store, host=HOST, port=0, limits=limits) as url:
        # a client that asks for a long window and reads nothing keeps its
        # answer in progress
        greedy = stalled_socket(url, head=f"GET {large} HTTP/1.1\r\nHost: historian\r\n\r\n".encode())
        greedy.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        try:
            busy = fetch(url)
        finally:
            greedy.close()
        after = fetch(url)
    assert busy.status_code == 503
    assert busy.headers["Retry-After"] == "1"
    assert busy.json() == {"error": "the historian is busy; try again shortly"}
    assert after.status_code == 200


def test_the_answer_is_streamed_in_chunks(store):
    with running_historian(store, host=HOST, port=0) as url:
        response = fetch(url, **{**VALID, "TerminalTime": "2024-01-01 06:00:00", "SamplingPeriod": "1000"})
    assert response.headers["Transfer-Encoding"] == "chunked"
    rows = response.json()
    assert len(rows) == 6 * 3600 + 1
    assert rows[0] == ["2024-01-01 00:00:00", 1.5] and rows[-1] == ["2024-01-01 06:00:00", 2.5]


@pytest.mark.parametrize("period, message", [
    ("9" * 5000, "SamplingPeriod has 5000 digits; a period of milliseconds has at most 18"),
    ("0" * 4990 + "10000", None),  # leading zeros are no digits of the number
    ("５", "SamplingPeriod must be a positive whole number of milliseconds, got '５'"),
    ("1" + "x" * 60, "SamplingPeriod must be a positive whole number of milliseconds, got "
                     "'1xxxxxxxxxxxxxxxxxxx'... (61 characters)"),
])
def test_odd_periods_are_bad_requests_not_faults(store, caplog, period, message):
    with running_historian(store, host=HOST, port=0) as url, caplog.at_level(logging.DEBUG):
        response = fetch(url, **{**VALID, "SamplingPeriod": period})
    if message is None:
        assert response.status_code == 200
    else:
        assert (response.status_code, response.json()) == (400, {"error": message})
    assert [r for r in caplog.records if r.levelno >= logging.WARNING] == []


@pytest.mark.parametrize("key", ["StartingTime", "TerminalTime"])
def test_full_width_digits_are_not_a_timestamp(store, key):
    wide = VALID[key].translate({ord(d): ord(d) + 0xFEE0 for d in "0123456789"})
    with running_historian(store, host=HOST, port=0) as url:
        response = fetch(url, **{**VALID, key: wide})
    assert response.status_code == 400
    assert response.json() == {"error": f"{key}: {wide!r} is not a time of the form YYYY-MM-DD HH:MM:SS"}


def test_full_width_digits_are_not_a_number_in_a_csv_file(tmp_path):
    csv_path = tmp_path / "plant.csv"
    csv_path.write_text(f"time,{POINT}\n2024-01-01 00:00:00,１.５\n", encoding="utf-8")
    with pytest.raises(LoadError, match=r"line 2, column 'SRC1:FIC101.PV': '１.５' is not a number"):
        load_csv(tmp_path / "plant.sqlite", csv_path)


def test_reads_go_on_while_a_load_holds_its_write_lock(store):
    with HistorianStore(store) as opened:
        assert opened._conn.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
    writer = sqlite3.connect(store, isolation_level=None)
    try:
        # a bulk load that spills its cache takes the exclusive lock until it
        # commits; in the old journal mode every read then failed
        writer.execute("BEGIN EXCLUSIVE")
        writer.execute("UPDATE sample SET value = value + 100")
        with running_historian(store, host=HOST, port=0) as url:
            during = fetch(url)
            writer.execute("COMMIT")
            after = fetch(url)
    finally:
        writer.close()
    assert [row[1] for row in during.json()] == [1.5, 1.5, 2.5, 2.5, 2.5]
    assert [row[1] for row in after.json()] == [101.5, 101.5, 102.5, 102.5, 102.5]


def test_connections_arriving_while_the_server_stops_are_all_closed(store):
    # a client still asking as the server stops (a worker process finishing a
    # window fetched ahead): every connection is cut, none left to the
    # garbage collector unclosed
    import gc
    import warnings

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ResourceWarning)
        for _ in range(5):
            stop = threading.Event()

            def knock(url):
                port = int(url.rsplit(":", 1)[1])
                while not stop.is_set():
                    try:
                        with socket.create_connection((HOST, port), timeout=1) as sock:
                            sock.sendall(HEAD)
                    except OSError:
                        pass

            with running_historian(store, host=HOST, port=0) as url:
                knockers = [threading.Thread(target=knock, args=(url,)) for _ in range(4)]
                for knocker in knockers:
                    knocker.start()
                threading.Event().wait(0.2)
            stop.set()
            for knocker in knockers:
                knocker.join()
        gc.collect()
    assert [str(w.message) for w in caught if issubclass(w.category, ResourceWarning)] == []
