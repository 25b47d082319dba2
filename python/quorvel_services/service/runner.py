"""Running the service: the scheduler in one thread, the web server in
another, and the main thread waiting for SIGTERM or Ctrl-C.

On a stop the scheduler finishes the window it is scoring, if it does so
within the grace time, and begins no other; the web server stops taking
requests. A window cut short by the process ending leaves no half-written
result either: the results and the service tables are written in SQLite
transactions, and a window whose progress was not recorded is scored again
after the restart.
"""

from __future__ import annotations

import logging
import os
import signal
import socket
import threading
from typing import Any, Callable

from werkzeug.serving import WSGIRequestHandler, make_server

from quorvel_services.service.api import ServiceApp
from quorvel_services.service.clock import SystemClock
from quorvel_services.service.config import ServiceConfig
from quorvel_services.service.scheduler import Backend, Scheduler, results_path
from quorvel_services.service.service_store import ServiceStore

__all__ = ["STOP_GRACE_S", "Service", "serve"]

#: How long a stop waits for the window being scored before leaving it.
STOP_GRACE_S = 20.0

_log = logging.getLogger("quorvel.service")


class _QuietHandler(WSGIRequestHandler):
    """Werkzeug's handler with the request lines at debug level (they carry
    paths and statuses only: the token travels in a header, never logged)."""

    def log_request(self, code="-", size="-"):
        if _log.isEnabledFor(logging.DEBUG):
            super().log_request(code, size)


def _listen(app, host: str, port: int):
    # bound here, not by Werkzeug, whose bind failure calls sys.exit
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.create_server((host, port), family=family) as listener:
        return make_server(host, port, app, threaded=True, request_handler=_QuietHandler, fd=listener.fileno())


def apply_historian_settings(config: ServiceConfig) -> None:
    """quorvel reads the historian settings from the environment at each call."""
    if config.historian_host is not None:
        os.environ["QUORVEL_HISTORIAN_HOST"] = config.historian_host
    if config.historian_timeout_s is not None:
        os.environ["QUORVEL_HISTORIAN_TIMEOUT"] = f"{config.historian_timeout_s:g}"


class Service:
    """The scheduler and the web server of one configuration."""

    def __init__(self, config: ServiceConfig, *, clock: Any = None, backend: Any = None):
        apply_historian_settings(config)
        results = results_path(config)
        self.store = ServiceStore(results)
        self.backend = backend if backend is not None else Backend(config.models_store, results)
        self.scheduler = Scheduler(config, self.backend, self.store, clock or SystemClock())
        self.app = ServiceApp(self.scheduler)
        self.config = config
        self.server = None

    @property
    def url(self) -> str:
        host, port = self.server.server_address[:2]
        return f"http://{self.config.host}:{port}"

    def start_server(self) -> str:
        self.server = _listen(self.app, self.config.host, self.config.port)
        threading.Thread(target=self.server.serve_forever, name="quorvel-service-web", daemon=True).start()
        return self.url

    def stop_server(self) -> None:
        if self.server is not None:
            self.server.shutdown()
            self.server.server_close()
            self.server = None


def serve(
    config: ServiceConfig,
    *,
    clock: Any = None,
    backend: Any = None,
    announce: Callable[[str], None] = print,
    grace_s: float = STOP_GRACE_S,
) -> int:
    """Run until SIGTERM or Ctrl-C; 0 after a clean stop."""
    service = Service(config, clock=clock, backend=backend)
    stop = service.scheduler.stop

    def _stop(signum, frame):
        stop.set()

    previous = {sig: signal.signal(sig, _stop) for sig in (signal.SIGTERM, signal.SIGINT)}
    try:
        url = service.start_server()
        count = len(config.models)
        announce(f"quorvel-monitor: dashboard and API at {url}/ ({count} model{'s' if count != 1 else ''})")
        worker = threading.Thread(target=service.scheduler.loop, name="quorvel-service-scheduler", daemon=True)
        worker.start()
        while not stop.is_set() and worker.is_alive():
            stop.wait(1.0)
        stop.set()
        service.stop_server()
        worker.join(grace_s)
        if worker.is_alive():
            _log.warning("stopping without waiting longer for the window being scored; it is scored after a restart")
        announce("quorvel-monitor: stopped")
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, handler)
    return 0
