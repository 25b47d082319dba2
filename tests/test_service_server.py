"""The service's web server under connections that hang: a thousand
sockets that connect and send nothing, or half a request line, keep no
one else out, and neither hold up a stop, in the process or on SIGTERM.
And what it takes in: headers and bodies past their limits are refused,
and a request's line is logged at debug level, its token never."""

import contextlib
import logging
import os
import resource
import shutil
import signal
import socket
import subprocess
import sysconfig
import threading
import time
from datetime import datetime

import pytest
import requests

from quorvel_standins import demo
from helpers import free_host
from service_helpers import (  # noqa: F401 (historian_settings_restored is autouse)
    TOKEN,
    config,
    historian_settings_restored,
    service,
    shared_plant,
)

STALLED = 1000


def serve_command(*args):
    script = shutil.which("quorvel-monitor", path=sysconfig.get_path("scripts")) or shutil.which("quorvel-monitor")
    assert script, "quorvel-monitor is not installed beside this Python"
    return [script, "serve", *args]


@pytest.fixture
def open_files():
    """Room for the stalled sockets, both their ends in this process, and
    whatever else the suite holds open."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 2 * STALLED + 512
    if hard != resource.RLIM_INFINITY and hard < wanted:
        pytest.skip(f"the open-file hard limit is {hard}; {wanted} are needed to hold {STALLED} connections")
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    yield
    # the service may have raised it too; back to what the suite started with
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


@contextlib.contextmanager
def stalled(port: int):
    """STALLED connections to 127.0.0.1:port; every other one has sent the
    start of a request line and nothing more."""
    socks = []
    try:
        for i in range(STALLED):
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            socks.append(sock)
            if i % 2:
                sock.sendall(b"GET /api/mod")
        yield socks
    finally:
        for sock in socks:
            sock.close()


def answers_promptly(url: str) -> None:
    for _ in range(3):
        started = time.monotonic()
        reply = requests.get(f"{url}/api/models", timeout=5)
        assert reply.status_code == 200 and reply.json()["models"][0]["model_id"] == str(demo.MODEL_ID)
        assert time.monotonic() - started < 1.0


def web_threads() -> list:
    return [t for t in threading.enumerate() if t.name.startswith(("quorvel-service-web", "waitress"))]


def started_service(tmp_path_factory, tmp_path):
    """A service over the demo plant with its web server started: (service, URL, port)."""
    plant = shared_plant(tmp_path_factory)
    svc = service(config(plant, tmp_path / "results.sqlite", free_host()), datetime(2020, 6, 11, 19, 0))
    url = svc.start_server()
    return svc, url, int(url.rsplit(":", 1)[1])


def test_stalled_connections_keep_no_request_out_nor_hold_up_the_stop(open_files, tmp_path_factory, tmp_path):
    svc, url, port = started_service(tmp_path_factory, tmp_path)
    try:
        with stalled(port) as socks:
            # the accept queue is first come first served: this answer comes after all of them were taken in
            answers_promptly(url)
            started = time.monotonic()
            svc.stop_server()
            assert time.monotonic() - started < 5.0
            # every stalled connection was closed by the server, not left to its time-out
            for sock in socks[:: STALLED // 20]:
                assert sock.recv(1) == b""
    finally:
        svc.stop_server()
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
    deadline = time.monotonic() + 5
    while web_threads() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert web_threads() == []


def test_stalled_connections_beyond_the_connection_limit_make_room_for_a_request(
    open_files, tmp_path_factory, tmp_path, monkeypatch
):
    # at the limit the quietest connections are closed for newcomers, who would
    # otherwise wait in the accept queue until the idle time-out (30 s) frees some
    from quorvel_services.service import runner

    monkeypatch.setattr(runner, "CONNECTION_LIMIT", STALLED // 5)
    svc, url, port = started_service(tmp_path_factory, tmp_path)
    try:
        with stalled(port) as socks:
            reply = requests.get(f"{url}/api/models", timeout=runner.CHANNEL_TIMEOUT_S / 3)
            assert reply.status_code == 200
            assert len(svc.server.server._map) <= STALLED // 5
            # the first ones held were quiet the longest: they made room
            assert socks[0].recv(1) == b""
    finally:
        svc.stop_server()


def test_sigterm_ends_the_process_promptly_with_stalled_connections_open(open_files, tmp_path_factory, tmp_path):
    plant = shared_plant(tmp_path_factory)
    (tmp_path / "service.toml").write_text(
        "\n".join(
            [
                '[service]\nhost = "127.0.0.1"\nport = 0',
                f'[historian]\nhost = "{free_host()}"\ntimeout = 2',
                f'[stores]\nmodels = "{plant / demo.MODEL_STORE}"\nresults = "{tmp_path / "results.sqlite"}"',
                f'[[models]]\nid = {demo.MODEL_ID}\nversion = "{demo.VERSION}"\nperiod = 300\ninterval = 60',
            ]
        ),
        encoding="utf-8",
    )
    process = subprocess.Popen(
        serve_command("--config", str(tmp_path / "service.toml")),
        env={k: v for k, v in os.environ.items() if not k.startswith(("QUORVEL_", "MORVAIN_"))},
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        line = process.stdout.readline()
        assert "dashboard and API at http://" in line, process.communicate(timeout=60)[1]
        url = line.split(" at ")[1].split()[0].rstrip("/")
        with stalled(int(url.rsplit(":", 1)[1])):
            answers_promptly(url)
            process.send_signal(signal.SIGTERM)
            out, err = process.communicate(timeout=10)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert process.returncode == 0, err
    assert "quorvel-monitor: stopped" in out


def exchange(port: int, request: bytes) -> bytes:
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(request)
        return sock.recv(200)


def test_oversized_requests_are_refused_and_the_token_is_never_logged(tmp_path_factory, tmp_path, caplog):
    svc, url, port = started_service(tmp_path_factory, tmp_path)
    try:
        with caplog.at_level(logging.DEBUG):
            reply = requests.get(f"{url}/api/models", params={"x": "1"}, headers={"Authorization": f"Bearer {TOKEN}"})
            assert reply.status_code == 200
            big_header = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + b"c" * 40_000 + b"\r\n\r\n"
            assert exchange(port, big_header).startswith(b"HTTP/1.0 431 ")
            big_body = b"POST /api/alarms/1/acknowledge HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n"
            assert exchange(port, big_body).startswith(b"HTTP/1.1 413 ")
    finally:
        svc.stop_server()
    (line,) = [r for r in caplog.records if r.name == "quorvel.service" and "/api/models" in r.getMessage()]
    assert line.levelno == logging.DEBUG and line.getMessage().endswith('"GET /api/models?x=1 HTTP/1.1" 200')
    assert TOKEN not in caplog.text and "Bearer" not in caplog.text


def test_a_service_on_an_ipv6_address_answers_at_the_url_it_gives(tmp_path_factory, tmp_path):
    plant = shared_plant(tmp_path_factory)
    cfg = config(plant, tmp_path / "results.sqlite", free_host(), service={"host": "::1"})
    svc = service(cfg, datetime(2020, 6, 11, 19, 0))
    try:
        url = svc.start_server()
        assert url.startswith("http://[::1]:")
        assert requests.get(f"{url}/api/models", timeout=5).json()["models"][0]["model_id"] == str(demo.MODEL_ID)
    finally:
        svc.stop_server()
