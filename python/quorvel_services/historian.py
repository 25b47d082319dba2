"""Stand-in plant historian: the sampling web API, served from a SQLite store.

It lets ``quorvel.get_history_value`` and the demonstration run on a machine
without a plant. One endpoint is served::

    GET /ulvowebapi/ulvotime/GetSamplingValueArrayFloat
        ?ItemName=SRC1%3AFIC101.PV
        &StartingTime=2020-06-11+08%3A43%3A34
        &TerminalTime=2020-06-12+08%3A43%3A34
        &SamplingPeriod=300000

and it answers a JSON array of rows ``["<tick time>", <value>]``, one per tick,
the value always a JSON number with a fraction (``1.0``, never ``1``).

Sampling rule
-------------
- The ticks are StartingTime, StartingTime + SamplingPeriod, ... up to and
  including TerminalTime; SamplingPeriod is a whole number of milliseconds.
  A window of StartingTime == TerminalTime has one tick.
- The value at a tick is the last value stored for the point at or before the
  tick (sample-and-hold; no interpolation).
- A tick before the point's first stored sample takes the value of that
  first sample (the earliest known value is held backwards). So every point
  that holds at least one sample answers exactly one row per tick, and all
  points of a store give arrays of the same length for the same window:
  the history matrix the client builds is always rectangular.
- The tick text is "YYYY-MM-DD HH:MM:SS", with ".mmm" appended for ticks
  that do not fall on a whole second.

Errors
------
Bad requests never reach the store and never crash the server. They are
answered with a JSON object ``{"error": "<what was wrong>"}``:

- 400: a missing, repeated or malformed parameter (timestamps not of the form
  "YYYY-MM-DD HH:MM:SS", TerminalTime before StartingTime, SamplingPeriod
  not a positive whole number), or a window of more than ``MAX_TICKS`` ticks;
- 404: an unknown point, a point without samples, any other path;
- 405: a method other than GET (or HEAD).

Quoted form
-----------
Some historians deliver the array as quoted text: the whole array wrapped in
one pair of quotation marks, with nothing escaped inside. ``quoted=True``
(``--quoted``) reproduces that form, which the client strips before decoding.
Error objects are never quoted.

Command line::

    quorvel-historian load STORE CSV
    quorvel-historian serve STORE [--host 127.0.0.1] [--port 9000] [--quoted] [--verbose]
"""

from __future__ import annotations

import argparse
import contextlib
import json
import logging
import os
import re
import signal
import socket
import sys
import threading
from typing import Iterator, Optional, Sequence, Union

from werkzeug.serving import WSGIRequestHandler, make_server
from werkzeug.wrappers import Request, Response

from quorvel_services.historian_store import (
    HistorianStore,
    LoadError,
    NoSamplesError,
    StoreError,
    UnknownPointError,
    format_tick,
    load_csv,
    parse_timestamp,
    to_seconds,
)

__all__ = ["DEFAULT_PORT", "MAX_TICKS", "SAMPLING_PATH", "HistorianApp", "main", "running_historian"]

SAMPLING_PATH = "/ulvowebapi/ulvotime/GetSamplingValueArrayFloat"
DEFAULT_PORT = 9000
DEFAULT_HOST = "127.0.0.1"

# One request must not make the server build gigabytes of JSON: a year at one
# second is 31.5 million ticks. A million rows (about 35 MB of text) is far
# beyond any monitoring window and still answers in a few seconds.
MAX_TICKS = 1_000_000

_DIGITS_RE = re.compile(r"\d+")
_JSON = "application/json; charset=utf-8"
_QUOTED = "text/plain; charset=utf-8"

_log = logging.getLogger(__name__)


class _BadRequest(Exception):
    def __init__(self, status: int, message: str):
        super().__init__(message)
        self.status = status


def _error(status: int, message: str) -> Response:
    return Response(json.dumps({"error": message}), status=status, content_type=_JSON)


def _one(args, key: str) -> str:
    values = args.getlist(key)
    if not values:
        raise _BadRequest(400, f"missing query parameter {key!r}")
    if len(values) > 1:
        raise _BadRequest(400, f"query parameter {key!r} is given {len(values)} times")
    return values[0]


def _window(args) -> tuple[int, int, int]:
    """(start_ms, tick_count, period_ms) of a request, or _BadRequest."""
    times = []
    for key in ("StartingTime", "TerminalTime"):
        try:
            times.append(to_seconds(parse_timestamp(_one(args, key))) * 1000)
        except ValueError as exc:
            raise _BadRequest(400, f"{key}: {exc}") from None
    start_ms, end_ms = times
    if end_ms < start_ms:
        raise _BadRequest(
            400, f"TerminalTime {args['TerminalTime']!r} is before StartingTime {args['StartingTime']!r}"
        )
    period_text = _one(args, "SamplingPeriod")
    # int() would also take "+5", " 5" and "5_000"; only plain digits are a period
    if not _DIGITS_RE.fullmatch(period_text) or int(period_text) == 0:
        raise _BadRequest(
            400, f"SamplingPeriod must be a positive whole number of milliseconds, got {period_text!r}"
        )
    period_ms = int(period_text)
    tick_count = (end_ms - start_ms) // period_ms + 1
    if tick_count > MAX_TICKS:
        raise _BadRequest(
            400,
            f"the window from {args['StartingTime']!r} to {args['TerminalTime']!r} every {period_ms} ms"
            f" has {tick_count} ticks; at most {MAX_TICKS} are served",
        )
    return start_ms, tick_count, period_ms


class HistorianApp:
    """WSGI application serving the sampling endpoint from a store file.

    The store is checked when the application is made (StoreError when it is
    missing or not a store) and then opened read-only for every request, so
    loads made while the server runs are seen by the next request, and each
    server thread has its own SQLite connection.
    """

    def __init__(self, store_path: Union[str, os.PathLike], quoted: bool = False):
        self.store_path = os.fspath(store_path)
        self.quoted = quoted
        HistorianStore(self.store_path).close()

    def __repr__(self) -> str:
        return f"HistorianApp({self.store_path!r}, quoted={self.quoted})"

    def __call__(self, environ, start_response):
        request = Request(environ)
        try:
            response = self._respond(request)
        except _BadRequest as exc:
            response = _error(exc.status, str(exc))
        except StoreError as exc:
            # the store went away or was replaced by something else after start-up
            _log.error("%s", exc)
            response = _error(500, str(exc))
        except Exception:
            # A fault of the store or of this code, not of the request: say so
            # without the details, which go to the log.
            _log.exception("sampling request %s failed", request.full_path)
            response = _error(500, "internal historian error; see the server log")
        return response(environ, start_response)

    def _respond(self, request: Request) -> Response:
        if request.path != SAMPLING_PATH:
            raise _BadRequest(404, f"no such path {request.path!r}; the historian serves {SAMPLING_PATH!r}")
        if request.method not in ("GET", "HEAD"):
            response = _error(405, f"method {request.method} is not allowed; use GET")
            response.headers["Allow"] = "GET, HEAD"
            return response
        args = request.args
        name = _one(args, "ItemName")
        start_ms, tick_count, period_ms = _window(args)
        with HistorianStore(self.store_path) as store:
            try:
                values = store.sample(name, start_ms, tick_count, period_ms)
            except (UnknownPointError, NoSamplesError) as exc:
                raise _BadRequest(404, str(exc)) from None
        rows = [[format_tick(start_ms + k * period_ms), value] for k, value in enumerate(values)]
        body = json.dumps(rows, separators=(",", ":"))
        if self.quoted:
            # not JSON any more, so it is not labelled as JSON either
            return Response(f'"{body}"', content_type=_QUOTED)
        return Response(body, content_type=_JSON)


class _RequestHandler(WSGIRequestHandler):
    """Werkzeug's handler, with the per-request log line made optional."""

    verbose = False

    def log_request(self, code="-", size="-"):
        if self.verbose:
            super().log_request(code, size)


def _make_server(app: HistorianApp, host: str, port: int, verbose: bool):
    """A threaded Werkzeug server listening on host:port; OSError if it cannot.

    The socket is bound here rather than by Werkzeug, whose own bind failure
    prints a hint and calls sys.exit, which would end a program that merely
    wanted to try another port.
    """
    handler = type("_Handler", (_RequestHandler,), {"verbose": verbose})
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.create_server((host, port), family=family) as listener:
        # Werkzeug duplicates the descriptor, so this copy can close
        return make_server(host, port, app, threaded=True, request_handler=handler, fd=listener.fileno())


@contextlib.contextmanager
def running_historian(
    store_path: Union[str, os.PathLike],
    host: str = DEFAULT_HOST,
    port: int = DEFAULT_PORT,
    quoted: bool = False,
    verbose: bool = False,
) -> Iterator[str]:
    """Serve `store_path` in a background thread; yield the base URL.

    The URL is "http://<host>:<port>" (port 0 picks a free port, and the URL
    then names the one picked). The server accepts connections when the
    block starts and is shut down, its socket closed, when the block ends.
    """
    server = _make_server(HistorianApp(store_path, quoted=quoted), host, port, verbose)
    thread = threading.Thread(target=server.serve_forever, name="quorvel-historian", daemon=True)
    thread.start()
    try:
        bound_host, bound_port = server.server_address[:2]
        # make_server has already called listen(), so this connects at once;
        # it proves the socket is reachable at the address the caller gets.
        socket.create_connection((bound_host, bound_port), timeout=5).close()
        yield f"http://{host}:{bound_port}"
    finally:
        server.shutdown()
        thread.join()
        server.server_close()


def _interrupt(signum, frame):
    raise KeyboardInterrupt


def _serve(args) -> int:
    try:
        app = HistorianApp(args.store, quoted=args.quoted)
        server = _make_server(app, args.host, args.port, args.verbose)
    except StoreError as exc:
        print(f"quorvel-historian: {exc}", file=sys.stderr)
        return 1
    except OSError as exc:
        print(f"quorvel-historian: cannot listen on {args.host}:{args.port}: {exc.strerror or exc}", file=sys.stderr)
        return 1
    form = "quoted " if args.quoted else ""
    print(f"quorvel-historian: serving {args.store} as {form}JSON at http://{args.host}:{server.port}", flush=True)
    # A service manager stops us with SIGTERM; leave as cleanly as on Ctrl-C.
    signal.signal(signal.SIGTERM, _interrupt)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


def _load(args) -> int:
    try:
        count = load_csv(args.store, args.csv)
    except (LoadError, StoreError) as exc:
        print(f"quorvel-historian: {exc}", file=sys.stderr)
        return 1
    except OSError as exc:
        print(f"quorvel-historian: cannot read {args.csv}: {exc.strerror or exc}", file=sys.stderr)
        return 1
    noun = "sample" if count == 1 else "samples"
    print(f"quorvel-historian: loaded {count} {noun} from {args.csv} into {args.store}")
    return 0


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="quorvel-historian", description="Stand-in plant historian serving point samples from a SQLite store."
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    serve = commands.add_parser("serve", help="answer sampling requests from STORE")
    serve.add_argument("store", metavar="STORE", help="SQLite store file made by 'load'")
    serve.add_argument("--host", default=DEFAULT_HOST, help=f"address to bind (default {DEFAULT_HOST})")
    serve.add_argument("--port", type=int, default=DEFAULT_PORT, help=f"port to bind (default {DEFAULT_PORT})")
    serve.add_argument("--quoted", action="store_true", help="wrap each answer array in quotation marks")
    serve.add_argument("--verbose", action="store_true", help="log every request")
    serve.set_defaults(run=_serve)
    load = commands.add_parser("load", help="load a wide CSV file (time,<point>,...) into STORE")
    load.add_argument("store", metavar="STORE", help="SQLite store file, created if missing")
    load.add_argument("csv", metavar="CSV", help="CSV file with header 'time,<point 1>,<point 2>,...'")
    load.set_defaults(run=_load)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = _parser().parse_args(argv)
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())
