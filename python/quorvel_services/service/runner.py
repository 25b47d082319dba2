"""Running the service: the scheduler in one thread, the web server
(waitress) in others, and the main thread waiting for SIGTERM or Ctrl-C.

On a stop the scheduler finishes the window it is scoring, if it does so
within the grace time, and begins no other; the web server stops taking
requests. A window cut short by the process ending leaves no half-written
result either: the results and the service tables are written in SQLite
transactions, and a window whose progress was not recorded is scored again
after the restart.
"""

from __future__ import annotations

import dataclasses
import logging
import math
import os
import signal
import socket
import threading
import time
from pathlib import Path
from datetime import datetime
from typing import Any, Callable, Optional
from urllib.parse import quote

from waitress import wasyncore
from waitress.adjustments import Adjustments
from waitress.channel import HTTPChannel
from waitress.server import TcpWSGIServer
from waitress.task import ThreadedTaskDispatcher

from quorvel_services.stores.exclusive_lock import ExclusiveLock
from quorvel_services.service.api import ServiceApp
from quorvel_services import plant_time
from quorvel_services.errors import InputError
from quorvel_services.service.clock import SimulatedClock, SystemClock
from quorvel_services.service.config import ServiceConfig
from quorvel_services.service.scheduler import Backend, Scheduler, results_path
from quorvel_services.service.service_store import ServiceStore

__all__ = ["DEFAULT_REPLAY_SPEED", "STOP_GRACE_S", "Service", "replay", "serve"]

#: A replay's default pace, the demonstration's: an hour of history a minute.
DEFAULT_REPLAY_SPEED = 60.0

#: How long a stop waits for the window being scored before leaving it.
STOP_GRACE_S = 20.0

# The web server. A plant's browsers need a few dozen connections; the
# limit is far above that, so that a thousand connections left hanging
# (a scanner, a broken client, a deliberate flood) keep nobody out, and
# the idle time-out frees them within a minute (30 s quiet, looked for
# every 10 s). More connections than the limit (or than the open-file
# limit leaves room for) do not queue the newcomers behind them: the
# quietest ones, with no request in progress, are closed to make room.
#: Connections held open at most; past it the quietest make room.
CONNECTION_LIMIT = 2000
#: Workers running requests; a request is mostly a SQLite read.
WEB_THREADS = 8
#: A connection with nothing in progress is closed after this long quiet.
CHANNEL_TIMEOUT_S = 30
#: How often the idle connections are looked for.
CLEANUP_INTERVAL_S = 10
#: All the headers of a request, with a browser's cookies for the host.
MAX_HEADER_BYTES = 32 * 1024
#: Bodies are small JSON (the app refuses more than 4 KiB with its own
#: error); past this waitress refuses one before buffering more of it.
MAX_BODY_BYTES = 64 * 1024
#: Connections the kernel queues for accepting (capped by net.core.somaxconn):
#: long enough for a flood's, so that a newcomer's attempt is queued behind
#: them rather than dropped and retried a second later.
BACKLOG = 4096
# descriptors kept for the stores, the log, historian connections and
# responses spilled to temporary files
_FD_RESERVE = 128
# connections taken from the accept queue in one turn of the loop (the
# length of waitress's queue), so that a queue filled by a flood empties in
# a few turns, before a newcomer's connection attempt is dropped for want
# of room in it (and retried by its client only after a second); at the
# limit, room is made for half the limit at a time
_ACCEPTS_PER_TURN = 1024
_STOP_LOOP_S = 5.0
_STOP_WORKERS_S = 2.0

_log = logging.getLogger("quorvel.service")

# a path arrives decoded and is quoted again for the log, so that a %0A in
# it cannot forge a log line; a query arrives as sent, its %-escapes kept
_PATH_SAFE = "/:@!$&'()*+,;=-._~"
_QUERY_SAFE = _PATH_SAFE + "?%"


def _logged(app):
    """The app with its request lines at debug level: the client, method,
    path, query and status, never a header (the token travels in one)."""

    def logged(environ, start_response):
        if not _log.isEnabledFor(logging.DEBUG):
            return app(environ, start_response)

        def start(status, headers, exc_info=None):
            path = quote(environ.get("PATH_INFO", "").encode("latin-1"), safe=_PATH_SAFE)
            query = environ.get("QUERY_STRING")
            _log.debug(
                '%s "%s %s%s %s" %s',
                environ.get("REMOTE_ADDR", "-"),
                environ.get("REQUEST_METHOD", "-"),
                path,
                f"?{quote(query, safe=_QUERY_SAFE)}" if query else "",
                environ.get("SERVER_PROTOCOL", "-"),
                status.split(" ", 1)[0],
            )
            return start_response(status, headers, exc_info)

        return app(environ, start)

    return logged


def _connection_limit() -> int:
    """CONNECTION_LIMIT, or fewer if the open-file limit cannot hold them.

    Each connection holds a descriptor; past the limit waitress stops
    accepting, but past the process's open-file limit accept() fails at
    every turn of the loop. The soft limit is raised towards the hard one
    as far as the connections need (systemd starts services at 1024)."""
    try:
        import resource
    except ImportError:  # Windows: no such limit on sockets
        return CONNECTION_LIMIT
    wanted = CONNECTION_LIMIT + _FD_RESERVE
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
            soft = target
        except (ValueError, OSError):
            pass
    if soft == resource.RLIM_INFINITY or soft >= wanted:
        return CONNECTION_LIMIT
    limit = max(soft - _FD_RESERVE, soft // 2)
    _log.warning(
        "the open-file limit (%d) leaves room for %d connections to the web server, not %d; raise it (ulimit -n, LimitNOFILE=)",
        soft, limit, CONNECTION_LIMIT,
    )
    return limit


class _Channel(HTTPChannel):
    """waitress's connection, knowing whether it has carried a request: a
    browser's kept-alive one has, a connection that only hangs has not."""

    served = False

    def service(self):
        self.served = True
        return super().service()


class _RoomMakingServer(TcpWSGIServer):
    """waitress's server that, at its connection limit, closes the
    quietest connections instead of leaving new ones in the accept queue.

    waitress stops accepting at the limit, so a flood of connections that
    send nothing would hold every later one, a browser's too, in the queue
    until the idle time-out frees them (and a flood that reconnects, for
    ever). Connections that never carried a request go first, quietest
    first, then kept-alive ones; one with a request being run or answered
    is never closed for room, and when every held one is, the queue waits."""

    channel_class = _Channel

    def readable(self):
        now = time.time()
        if now >= self.next_channel_cleanup:
            self.next_channel_cleanup = now + self.adj.cleanup_interval
            self.maintenance(now)
        if not self.accepting:
            return False
        return len(self._map) < self.adj.connection_limit or any(map(_is_quiet, self.active_channels.values()))

    def handle_accept(self):
        room = self.adj.connection_limit - len(self._map)
        if room <= 0:
            # Room is made for the next turn, not this one: a connection
            # accepted in the turn that closed another could get its
            # descriptor, and with it the events polled for the closed one.
            quiet = sorted(self._quiet(), key=lambda channel: (channel.served, channel.last_activity))
            for channel in quiet[: max(1, self.adj.connection_limit // 2)]:
                channel.handle_close()
            return
        for _ in range(min(room, _ACCEPTS_PER_TURN)):
            held = len(self._map)
            super().handle_accept()
            if len(self._map) <= held:
                return  # the queue is empty (or that connection was gone already)

    def _quiet(self):
        """The held connections neither running a request nor sending an answer."""
        return [channel for channel in self.active_channels.values() if _is_quiet(channel)]


def _is_quiet(channel) -> bool:
    return not (channel.requests or channel.total_outbufs_len or channel.will_close)


class _WebServer:
    """waitress over a bound listening socket, its event loop in a thread.

    One thread accepts and reads every connection, so connections that send
    nothing cost a descriptor each and no worker; WEB_THREADS workers run
    the requests that have arrived whole."""

    def __init__(self, app, host: str, port: int):
        # bound here, so that a taken address is an OSError naming it
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        listener = socket.create_server((host, port), family=family)
        try:
            adjustments = Adjustments(
                sockets=[listener],
                threads=WEB_THREADS,
                connection_limit=_connection_limit(),
                channel_timeout=CHANNEL_TIMEOUT_S,
                cleanup_interval=CLEANUP_INTERVAL_S,
                max_request_header_size=MAX_HEADER_BYTES,
                max_request_body_size=MAX_BODY_BYTES,
                # a body that is refused is never spilled to a temporary
                # file (which waitress would leave open on the refusal)
                inbuf_overflow=2 * MAX_BODY_BYTES,
                backlog=BACKLOG,
                # poll(), not select(): select() cannot watch descriptors past 1023
                asyncore_use_poll=True,
                # a request without a Host header is taken as addressed to the configured host
                server_name=host,
                ident="quorvel-monitor",
            )
            dispatcher = ThreadedTaskDispatcher()
            dispatcher.set_thread_count(WEB_THREADS)
            self.server = _RoomMakingServer(
                _logged(app),
                {},
                _sock=listener,
                dispatcher=dispatcher,
                adj=adjustments,
                bind_socket=False,
                sockinfo=(listener.family, listener.type, listener.proto, listener.getsockname()),
            )
        except BaseException:
            listener.close()
            raise
        self.port = listener.getsockname()[1]
        self.thread = threading.Thread(target=self.server.run, name="quorvel-service-web", daemon=True)
        self.thread.start()

    def close(self) -> None:
        server = self.server

        def close_all():
            # handle_close, not close: a channel's own close leaves its
            # output buffers, which a large answer spills to a temporary
            # file, open
            for channel in list(server._map.values()):
                try:
                    channel.handle_close()
                except Exception:  # a socket already gone: close_all below drops it
                    pass
            wasyncore.close_all(server._map, ignore_all=True)

        # closed by the loop itself, which a poll in progress then cannot race
        try:
            server.trigger.pull_trigger(close_all)
        except OSError:  # the loop has ended and closed its trigger
            pass
        self.thread.join(_STOP_LOOP_S)
        if self.thread.is_alive():
            _log.warning("the web server's loop did not stop; closing its sockets from here")
            close_all()
        # the workers finish the request they run, if they do so soon; they are daemon threads either way
        server.task_dispatcher.shutdown(timeout=_STOP_WORKERS_S)


def apply_historian_settings(config: ServiceConfig) -> None:
    """quorvel reads the historian settings from the environment at each call."""
    if config.historian_host is not None:
        os.environ["QUORVEL_HISTORIAN_HOST"] = config.historian_host
    if config.historian_timeout_s is not None:
        os.environ["QUORVEL_HISTORIAN_TIMEOUT"] = f"{config.historian_timeout_s:g}"
    if config.historian_processes is not None:
        os.environ["QUORVEL_HISTORIAN_PROCESSES"] = str(config.historian_processes)
    from quorvel_services.sources.historian import worker_processes

    worker_processes()  # a bad setting is named when the service starts, not at each model's fetch


class Service:
    """The scheduler and the web server of one configuration."""

    def __init__(self, config: ServiceConfig, *, clock: Any = None, backend: Any = None):
        apply_historian_settings(config)
        if config.source is None:
            from quorvel_services.sources.historian import start_workers

            start_workers()  # the historian's worker processes start with the service, and are kept
        results = results_path(config)
        self.store = ServiceStore(results)
        self.backend = backend if backend is not None else Backend(config.models_store, results, config.source)
        self.scheduler = Scheduler(config, self.backend, self.store, clock or SystemClock())
        self.app = ServiceApp(self.scheduler)
        self.config = config
        self.server = None

    @property
    def url(self) -> str:
        # an IPv6 address is bracketed in a URL, or its colons read as the port's
        host = f"[{self.config.host}]" if ":" in self.config.host else self.config.host
        return f"http://{host}:{self.server.port}"

    def start_server(self) -> str:
        self.server = _WebServer(self.app, self.config.host, self.config.port)
        return self.url

    def stop_server(self) -> None:
        if self.server is not None:
            server, self.server = self.server, None
            server.close()


def serve(
    config: ServiceConfig,
    *,
    clock: Any = None,
    backend: Any = None,
    announce: Callable[[str], None] = print,
    grace_s: float = STOP_GRACE_S,
    replay_from: Optional[datetime] = None,
) -> int:
    """Run until SIGTERM or Ctrl-C; 0 after a clean stop.

    One service at a time serves a results file: a second one would store
    every alarm again. LockHeldError names the one that does. `replay_from`:
    the start of a replay (see replay), which results stored beyond refuse.
    """
    results = results_path(config)
    results.parent.mkdir(parents=True, exist_ok=True)
    with ExclusiveLock(Path(f"{results}.service-lock"), lambda pid: _held_by(pid, results)):
        return _serve(config, clock=clock, backend=backend, announce=announce, grace_s=grace_s,
                      replay_from=replay_from)


def replay(
    config: ServiceConfig,
    start: datetime,
    *,
    speed: float = DEFAULT_REPLAY_SPEED,
    until: Optional[datetime] = None,
    announce: Callable[[str], None] = print,
    now: Optional[datetime] = None,
) -> int:
    """The service over the past span start .. `until` (default: the present)
    on a simulated clock `speed` times faster than real time (infinite: as
    fast as the scoring goes), which then stands still at `until` while the
    page stays served; 0 after a clean stop.

    It is the service as it would have run over that span: each model scored
    every period on the samples that came in, with its alarms, gaps and
    stale data. A model without a configured start starts at `start`. A
    replay covers the past only: the historian answers a future tick with
    its last value. Results stored beyond `start` (an earlier replay or the
    live service in the same results file) are refused, since the replay
    would find them in its future: replay into another results file.
    """
    now = now if now is not None else datetime.now().replace(microsecond=0)
    until = until if until is not None else now
    if start > now:
        raise InputError(f"the replay's start {plant_time.format(start)} is in the future (now {plant_time.format(now)})")
    if until > now:
        raise InputError(f"the replay's end {plant_time.format(until)} is in the future (now {plant_time.format(now)})")
    if until < start:
        raise InputError(f"the replay's end {plant_time.format(until)} is before its start {plant_time.format(start)}")
    models = tuple(m if m.start is not None else dataclasses.replace(m, start=start) for m in config.models)
    clock = SimulatedClock(start, speed, end=until)
    pace = "as fast as it scores" if math.isinf(speed) else f"{speed:g} times faster than real time"
    announce(f"quorvel-monitor: replaying {plant_time.format(start)} .. {plant_time.format(until)}, {pace}")
    return serve(dataclasses.replace(config, models=models), clock=clock, announce=announce, replay_from=start)


def _held_by(pid, results) -> str:
    who = f"(pid {pid}) " if pid is not None else ""
    return f"another service {who}is serving the results store {results}; stop it first or give this one another"


def _serve(config: ServiceConfig, *, clock: Any, backend: Any, announce: Callable[[str], None], grace_s: float,
           replay_from: Optional[datetime] = None) -> int:
    service = Service(config, clock=clock, backend=backend)
    if replay_from is not None:
        for model in config.models:
            ahead = service.store.progress_after(model.model_id, model.version, replay_from)
            if ahead is not None:
                raise InputError(
                    f"the results store {service.store.path} holds results of model {model.model_id} up to {ahead}, "
                    f"after the replay's start {plant_time.format(replay_from)}; replay into another results file "
                    "([stores] results), or start the replay after them"
                )
    stop = service.scheduler.stop

    def _stop(signum, frame):
        stop.set()

    previous = {sig: signal.signal(sig, _stop) for sig in (signal.SIGTERM, signal.SIGINT)}
    try:
        url = service.start_server()
        count = len(config.models)
        announce(f"quorvel-monitor: dashboard and API at {url}/ ({count} model{'s' if count != 1 else ''})")
        service.scheduler.notifier.start()
        worker = threading.Thread(target=service.scheduler.loop, name="quorvel-service-scheduler", daemon=True)
        worker.start()
        while not stop.is_set() and worker.is_alive():
            stop.wait(1.0)
        stop.set()
        service.stop_server()
        worker.join(grace_s)
        if worker.is_alive():
            _log.warning("stopping without waiting longer for the window being scored; it is scored after a restart")
        service.scheduler.notifier.stop()
        announce("quorvel-monitor: stopped")
    finally:
        # what the last runs raised is sent within a short grace (a no-op when stopped above)
        service.scheduler.notifier.stop()
        for sig, handler in previous.items():
            signal.signal(sig, handler)
    return 0
