"""The loopback addresses the tests' servers take (helpers.free_host): the
whole suite counts on them being its own, run beside another run."""

import errno
import socket

import pytest

from helpers import free_host, nothing_listens


def test_a_free_host_is_held_for_the_session_and_open_to_its_servers():
    host = free_host()
    # nothing listens there: a connection is refused
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection((host, 9000), timeout=5)
    assert nothing_listens(host)
    # the probe of another run does not get it, nor does another free_host
    with socket.socket() as probe, pytest.raises(OSError) as refused:
        probe.bind((host, 9000))
    assert refused.value.errno == errno.EADDRINUSE
    assert free_host() != host
    # a server of this run does, and another after it, as a test restarts one
    for _ in range(2):
        with socket.create_server((host, 9000)):
            assert not nothing_listens(host)
            socket.create_connection((host, 9000), timeout=5).close()
    assert nothing_listens(host)
