"""get_history_value against hostile historians on loopback.

Each historian here is a raw socket server on port 9000 of a loopback
address of its own that answers every connection with one behaviour: slow
headers, an endless body, an answer too large, a compression bomb, a
redirect. The client must end each exchange within its time-out and its
size bound, and follow no redirect.
"""

import gzip
import os
import socket
import sys
import threading

import numpy as np
import pytest
import requests

import quorvel
from helpers import free_host, module_entries

WINDOW = "2024-01-01 00:00:00,2024-01-01 01:00:00"
ROWS = b'[["t0", 1.5], ["t1", 2.5]]'


HOSTILE_HOST = free_host()
ELSEWHERE_HOST = free_host(9001)  # where a redirect points


class HostileHistorian:
    """Answers each connection with `behaviour(connection, historian)`.

    `sent` counts the bytes written, `requests` the request heads read.
    """

    def __init__(self, host, port=9000):
        self.listener = socket.create_server((host, port))
        self.behaviour = None
        self.sent = 0
        self.heads = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(connection,), daemon=True).start()

    def _serve(self, connection):
        with connection:
            head = b""
            while b"\r\n\r\n" not in head:
                data = connection.recv(65536)
                if not data:
                    return
                head += data
            self.heads.append(head)
            try:
                self.behaviour(connection, self)
            except OSError:
                pass  # the client went away, which is the point

    def send(self, connection, data):
        connection.sendall(data)
        self.sent += len(data)

    def close(self):
        self.stop.set()
        self.listener.close()


@pytest.fixture(scope="module")
def servers():
    hostile, elsewhere = HostileHistorian(HOSTILE_HOST), HostileHistorian(ELSEWHERE_HOST, 9001)
    yield hostile, elsewhere
    hostile.close()
    elsewhere.close()


@pytest.fixture
def hostile(servers, monkeypatch):
    hostile, elsewhere = servers
    hostile.sent, hostile.heads, elsewhere.heads = 0, [], []
    hostile.stop.clear()
    for name in ("QUORVEL_CONFIG", "QUORVEL_HISTORIAN_TIMEOUT", "QUORVEL_HISTORIAN_MAX_BYTES"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("QUORVEL_HISTORIAN_HOST", HOSTILE_HOST)
    yield hostile
    hostile.stop.set()


def trickle(prefix, unit):
    """Sends `prefix`, then `unit` every 20 ms, for at most 20 s."""

    def behaviour(connection, historian):
        historian.send(connection, prefix)
        for _ in range(1000):
            if historian.stop.wait(0.02):
                return
            historian.send(connection, unit)

    return behaviour


@pytest.mark.parametrize("behaviour", [
    pytest.param(trickle(b"HTTP/1.1 200 OK\r\nX-Slow: ", b"a"), id="headers-one-byte-at-a-time"),
    pytest.param(trickle(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n[\r\n", b"1\r\n \r\n"),
                 id="endless-chunked-body"),
    pytest.param(trickle(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n[", b" "), id="slow-long-body"),
])
def test_the_time_out_bounds_the_whole_exchange(hostile, monkeypatch, behaviour):
    monkeypatch.setenv("QUORVEL_HISTORIAN_TIMEOUT", "0.3")
    hostile.behaviour = behaviour
    with pytest.raises(requests.Timeout) as excinfo:
        quorvel.get_history_value("A", WINDOW, 1000)
    # each byte came well within the time-out, so only the exchange's bound ends it
    assert hostile.sent < 300, "the client waited far beyond its time-out"
    assert str(excinfo.value) == ("the historian did not finish its answer for point 'A' in window "
                                  f"'{WINDOW}' within 0.3 s (setting QUORVEL_HISTORIAN_TIMEOUT)")
    assert module_entries(excinfo) == [("quorvel.get_history_value", 226)]


def big_answer(size, encoding=None):
    body = b"[" + b" " * (size - 2) + b"]"
    if encoding == "gzip":
        body = gzip.compress(body)
    head = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
    if encoding:
        head += b"Content-Encoding: gzip\r\n"
    head += b"Content-Length: %d\r\n\r\n" % len(body)

    def behaviour(connection, historian):
        historian.send(connection, head)
        for start in range(0, len(body), 1 << 16):
            if historian.stop.is_set():
                return
            historian.send(connection, body[start:start + (1 << 16)])

    return behaviour, len(body)


@pytest.mark.parametrize("encoding", [None, "gzip"])
def test_an_answer_over_the_size_bound_is_refused(hostile, monkeypatch, encoding):
    monkeypatch.setenv("QUORVEL_HISTORIAN_MAX_BYTES", "1000000")
    hostile.behaviour, wire = big_answer(64_000_000, encoding)
    with pytest.raises(ValueError) as excinfo:
        quorvel.get_history_value("A", WINDOW, 1000)
    message = str(excinfo.value)
    assert message.startswith(f"the historian's answer for point 'A' in window '{WINDOW}' is larger than "
                              "1000000 bytes (setting QUORVEL_HISTORIAN_MAX_BYTES); it was refused after ")
    refused_after = int(message.rsplit(" ", 2)[-2])
    assert 1_000_000 < refused_after <= 1_000_000 + 65536
    assert module_entries(excinfo) == [("quorvel.get_history_value", 226)]
    if encoding == "gzip":
        assert wire < 100_000  # the bomb: 64 MB of text in under 100 kB


@pytest.mark.parametrize("limit", ["1000000", None])
def test_an_answer_within_the_bound_is_taken_decompressed(hostile, monkeypatch, limit):
    if limit:
        monkeypatch.setenv("QUORVEL_HISTORIAN_MAX_BYTES", limit)
    body = gzip.compress(b"[" + b",".join([b'["t", 1.5]'] * 50_000) + b"]")  # 550 kB of text

    def behaviour(connection, historian):
        historian.send(connection, b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n"
                                   b"Content-Type: application/json\r\n\r\n" % len(body) + body)

    hostile.behaviour = behaviour
    result = quorvel.get_history_value("A", WINDOW, 1000)
    assert result.shape == (50_000, 1) and np.all(result == 1.5)


@pytest.mark.parametrize("status, location, shown", [
    (302, f"http://{ELSEWHERE_HOST}:9001/ulvowebapi/ulvotime/GetSamplingValueArrayFloat",
     f"302 Found for point 'A' in window '{WINDOW}', redirecting to "
     f"'http://{ELSEWHERE_HOST}:9001/ulvowebapi/ulvotime/GetSamplingValueArrayFloat'"),
    (307, "/elsewhere", f"307 Temporary Redirect for point 'A' in window '{WINDOW}', redirecting to '/elsewhere'"),
    (301, None, f"301 Moved Permanently for point 'A' in window '{WINDOW}', redirecting to None"),
], ids=["to-another-address", "relative", "without-location"])
def test_a_redirect_is_not_followed(hostile, servers, status, location, shown):
    reason = {301: b"Moved Permanently", 302: b"Found", 307: b"Temporary Redirect"}[status]
    head = b"HTTP/1.1 %d %s\r\nContent-Length: %d\r\n" % (status, reason, len(ROWS))
    if location:
        head += b"Location: " + location.encode() + b"\r\n"
    hostile.behaviour = lambda connection, historian: historian.send(connection, head + b"\r\n" + ROWS)
    servers[1].behaviour = lambda connection, historian: historian.send(
        connection, b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(ROWS) + ROWS)
    with pytest.raises(requests.HTTPError) as excinfo:
        quorvel.get_history_value("A", WINDOW, 1000)
    assert str(excinfo.value) == f"the historian answered {shown}; redirects are not followed"
    assert excinfo.value.response.status_code == status
    assert module_entries(excinfo) == [("quorvel.get_history_value", 226)]
    assert len(hostile.heads) == 1 and servers[1].heads == []


@pytest.mark.parametrize("name, value", [
    ("QUORVEL_HISTORIAN_MAX_BYTES", "lots"),
    ("QUORVEL_HISTORIAN_MAX_BYTES", "0"),
    ("QUORVEL_HISTORIAN_MAX_BYTES", "-5"),
    ("QUORVEL_HISTORIAN_MAX_BYTES", "1e6"),
    ("QUORVEL_HISTORIAN_MAX_BYTES", "１０００"),
    ("QUORVEL_HISTORIAN_MAX_BYTES", "9" * 19),
    ("QUORVEL_HISTORIAN_TIMEOUT", "３"),
])
def test_a_bad_bound_setting_is_named(hostile, monkeypatch, name, value):
    monkeypatch.setenv(name, value)
    with pytest.raises(ValueError, match=f"^setting {name} must be a positive") as excinfo:
        quorvel.get_history_value("A", WINDOW, 1000)
    assert module_entries(excinfo) == [("quorvel.get_history_value", 215)]
    assert hostile.heads == []


def test_a_profiler_of_the_caller_is_put_back(hostile, monkeypatch):
    monkeypatch.setenv("QUORVEL_HISTORIAN_TIMEOUT", "0.3")
    hostile.behaviour = lambda connection, historian: historian.send(
        connection, b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(ROWS) + ROWS)
    calls = []

    def profiler(frame, event, arg):
        calls.append(event)

    sys.setprofile(profiler)
    try:
        result = quorvel.get_history_value("A", WINDOW, 1000)
        hostile.behaviour = trickle(b"HTTP/1.1 200 OK\r\nX-Slow: ", b"a")
        with pytest.raises(requests.Timeout):
            quorvel.get_history_value("A", WINDOW, 1000)
        after = sys.getprofile()
    finally:
        sys.setprofile(None)
    assert after is profiler
    np.testing.assert_array_equal(result, [[1.5], [2.5]])


def client_sockets_open():
    """The descriptors of this process open on sockets connected to the hostile historian."""
    found = 0
    for name in os.listdir("/proc/self/fd"):
        try:
            if not os.readlink(f"/proc/self/fd/{name}").startswith("socket:"):
                continue
            probe = socket.socket(fileno=os.dup(int(name)))
        except OSError:
            continue
        with probe:
            try:
                found += probe.getpeername()[:2] == (HOSTILE_HOST, 9000)
            except OSError:
                pass
    return found


def test_exchanges_leave_no_descriptor_open(hostile, monkeypatch):
    # each exchange keeps a duplicate of its socket's descriptor for the watch of its deadline
    monkeypatch.setenv("QUORVEL_HISTORIAN_TIMEOUT", "0.3")
    answer = lambda connection, historian: historian.send(  # noqa: E731
        connection, b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(ROWS) + ROWS)
    for _ in range(5):
        hostile.behaviour = answer
        quorvel.get_history_value("A", WINDOW, 1000)
        hostile.behaviour = trickle(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n[", b" ")
        with pytest.raises(requests.Timeout):
            quorvel.get_history_value("A", WINDOW, 1000)
    assert client_sockets_open() == 0
