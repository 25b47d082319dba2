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
  first sample (the earliest known value is held backwards), and a tick
  after its last stored sample the value of that last one. So every point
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
  not a positive whole number of ASCII digits, at most 18 of them), or a
  window of more than ``MAX_TICKS`` ticks; a request that is not HTTP;
- 404: an unknown point, a point without samples, any other path;
- 405: a method other than GET (or HEAD);
- 408: a request line and headers not complete within the head time-out;
- 431: a request line and headers longer than 16 KiB;
- 503 with ``Retry-After``: more ticks than the server serves at once are
  already being answered, and none finished within the queue wait.

Serving
-------
One event loop reads the requests and writes the answers; a fixed pool of
worker threads reads the store and formats the rows. So a client that is
slow to send or to read holds a socket, never a thread:

- the request line and headers must arrive within ``head_timeout`` seconds
  of the connection opening (or of the previous answer on a kept-alive
  connection), else the connection is closed; a connection that only
  waits is closed after the same time;
- each chunk of an answer must be taken by the client within
  ``write_timeout`` seconds;
- when ``max_connections`` are open, a new connection closes the one that
  has waited longest for its request line and headers;
- answers are streamed in chunks of 8192 rows (chunked transfer encoding),
  so a long window costs a chunk's memory, not the whole answer's; the
  ticks of all answers in progress are bounded by ``max_ticks_in_flight``.
  An answer of one chunk is made whole in one hand-over to a worker and
  sent with its length, since a hand-over costs a small answer more than
  making it (on a busy machine each is a thread's wake-up).

Each chunk is built with NumPy (:func:`rows_text`), not row by row. With
``--processes N`` (:func:`_serve_processes`) N such servers share the
address through SO_REUSEPORT, each with all of the limits above.

Quoted form
-----------
Some historians deliver the array as quoted text: the whole array wrapped in
one pair of quotation marks, with nothing escaped inside. ``quoted=True``
(``--quoted``) reproduces that form, which the client strips before decoding.
Error objects are never quoted.

Command line::

    quorvel-historian load STORE CSV
    quorvel-historian serve STORE [--host 127.0.0.1] [--port 9000] [--quoted] [--verbose]
                                  [--workers N] [--processes N] [--head-timeout SECONDS]
"""

from __future__ import annotations

import argparse
import asyncio
import collections
import concurrent.futures
import contextlib
import dataclasses
import http
import itertools
import json
import logging
import os
import re
import resource
import signal
import socket
import sys
import threading
from typing import Callable, Iterator, List, Optional, Sequence, Tuple, Union
from urllib.parse import parse_qsl, unquote

import h11
import numpy as np

from morvain import program

from quorvel_services.errors import QuorvelError
from quorvel_standins.historian_store import (
    HistorianStore,
    LoadError,
    NoSamplesError,
    HistorianStoreError,
    UnknownPointError,
    load_csv,
    parse_timestamp,
    to_seconds,
)

__all__ = [
    "DEFAULT_PORT",
    "MAX_TICKS",
    "SAMPLING_PATH",
    "HistorianApp",
    "HistorianServer",
    "ServerLimits",
    "main",
    "running_historian",
]

SAMPLING_PATH = "/ulvowebapi/ulvotime/GetSamplingValueArrayFloat"
DEFAULT_PORT = 9000
DEFAULT_HOST = "127.0.0.1"

# One request must not make the server build gigabytes of JSON: a year at one
# second is 31.5 million ticks. A million rows (about 35 MB of text) is far
# beyond any monitoring window and still answers in a few seconds.
MAX_TICKS = 1_000_000

# Rows formatted and written at a time: small enough that an answer in
# progress costs little memory, large enough that the per-chunk hand-over
# between the event loop and a worker thread is cheap.
CHUNK_TICKS = 8192

# Open store connections kept for the next answers: as many as answers are
# usually made at once (the worker threads), a few more for long answers
# being streamed.
_IDLE_STORES = 8

# A period of more digits than this is longer than any window (ten thousand
# years are 3.2e14 ms), and int() of thousands of digits is slow or refused.
_MAX_PERIOD_DIGITS = 18
_PERIOD_RE = re.compile(r"[0-9]+")
_JSON = "application/json; charset=utf-8"
_QUOTED = "text/plain; charset=utf-8"

_log = logging.getLogger(__name__)


@dataclasses.dataclass(frozen=True)
class ServerLimits:
    """How much one client, and all of them together, may hold of the server.

    ``max_connections`` None means the process's open-file limit less a
    margin for the store and the pool; ``max_ticks_in_flight`` None means
    four of the largest answers.

    One worker thread is the default: formatting rows holds the interpreter
    lock, so more threads only take turns at it, and every hand-over between
    them and the event loop costs a request up to the interpreter's switch
    interval (with 4 workers the bench's throughput at 5 clients fell to half
    that of one client; with 1 it rises with the clients).
    """

    head_timeout: float = 10.0
    write_timeout: float = 30.0
    queue_wait: float = 5.0
    max_connections: Optional[int] = None
    workers: int = 1
    max_ticks_in_flight: Optional[int] = None
    max_head_bytes: int = 16384

    def resolved(self) -> "ServerLimits":
        connections = self.max_connections
        if connections is None:
            soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
            connections = max(16, (soft if soft != resource.RLIM_INFINITY else 65536) - 64)
        return dataclasses.replace(
            self,
            max_connections=connections,
            max_ticks_in_flight=self.max_ticks_in_flight or 4 * MAX_TICKS,
        )


class _BadRequest(QuorvelError):
    def __init__(self, status: int, message: str):
        super().__init__(message)
        self.status = status


@dataclasses.dataclass
class Reply:
    """One answer: status, headers, and the body as chunks of bytes.

    `chunks` is consumed one item at a time, each in a worker thread, since
    producing a chunk reads the store.
    """

    status: int
    headers: List[Tuple[str, str]]
    chunks: Iterator[bytes]
    close: Callable[[], None] = lambda: None
    #: the whole body is made already (an error, a window of one chunk): it
    #: is sent without a worker thread, whose hand-overs would cost a small
    #: answer more than making it did
    whole: bool = False


def _error(status: int, message: str, headers: Sequence[Tuple[str, str]] = ()) -> Reply:
    body = json.dumps({"error": message}).encode()
    return Reply(
        status,
        [("Content-Type", _JSON), ("Content-Length", str(len(body))), *headers],
        iter([body]),
        whole=True,
    )


@dataclasses.dataclass(frozen=True)
class Window:
    """A checked sampling request: which point, which ticks."""

    name: str
    start_ms: int
    tick_count: int
    period_ms: int


def _one(args: dict, key: str) -> str:
    values = args.get(key, [])
    if not values:
        raise _BadRequest(400, f"missing query parameter {key!r}")
    if len(values) > 1:
        raise _BadRequest(400, f"query parameter {key!r} is given {len(values)} times")
    return values[0]


def _period(text: str) -> int:
    # int() would also take "+5", " 5", "5_000" and full-width digits; only
    # plain ASCII digits are a period
    if not _PERIOD_RE.fullmatch(text) or text.strip("0") == "":
        shown = repr(text) if len(text) <= 40 else f"{text[:20]!r}... ({len(text)} characters)"
        raise _BadRequest(400, f"SamplingPeriod must be a positive whole number of milliseconds, got {shown}")
    digits = text.lstrip("0")
    if len(digits) > _MAX_PERIOD_DIGITS:
        raise _BadRequest(
            400,
            f"SamplingPeriod has {len(digits)} digits; a period of milliseconds has at most {_MAX_PERIOD_DIGITS}",
        )
    return int(digits)


def _window(args: dict) -> Window:
    name = _one(args, "ItemName")
    times = []
    for key in ("StartingTime", "TerminalTime"):
        text = _one(args, key)
        try:
            times.append(to_seconds(parse_timestamp(text)) * 1000)
        except ValueError as exc:
            raise _BadRequest(400, f"{key}: {exc}") from None
    start_ms, end_ms = times
    if end_ms < start_ms:
        raise _BadRequest(
            400, f"TerminalTime {args['TerminalTime'][0]!r} is before StartingTime {args['StartingTime'][0]!r}"
        )
    period_ms = _period(_one(args, "SamplingPeriod"))
    tick_count = (end_ms - start_ms) // period_ms + 1
    if tick_count > MAX_TICKS:
        raise _BadRequest(
            400,
            f"the window from {args['StartingTime'][0]!r} to {args['TerminalTime'][0]!r} every {period_ms} ms"
            f" has {tick_count} ticks; at most {MAX_TICKS} are served",
        )
    return Window(name, start_ms, tick_count, period_ms)


class HistorianApp:
    """The sampling endpoint over a store file, apart from any transport.

    The store is checked when the application is made (HistorianStoreError when it is
    missing or not a store) and then read through read-only connections kept
    open between answers, one per answer in progress: each answer's reads
    see the loads committed before it. Before every answer the file is looked
    at again (os.stat): a store removed, replaced or rewritten in place since
    the connections were opened is opened afresh, and checked again.
    """

    def __init__(self, store_path: Union[str, os.PathLike], quoted: bool = False):
        self.store_path = os.fspath(store_path)
        self.quoted = quoted
        self._idle: List[HistorianStore] = []  # open connections no answer is using
        self._identity: Optional[tuple] = None  # the file they were opened on
        self._lock = threading.Lock()
        # closed again at once: a connection must not be inherited by the
        # serving processes forked from this one
        HistorianStore(self.store_path).close()

    def __repr__(self) -> str:
        return f"HistorianApp({self.store_path!r}, quoted={self.quoted})"

    def __call__(self, environ, start_response):
        """The same answers as a WSGI application, for embedding in another server."""
        target = environ.get("PATH_INFO", "")
        if environ.get("QUERY_STRING"):
            target += "?" + environ["QUERY_STRING"]
        checked = self.check(environ.get("REQUEST_METHOD", "GET"), target)
        reply = checked if isinstance(checked, Reply) else self.answer(checked)
        start_response(f"{reply.status} {_reason(reply.status).decode()}", reply.headers)
        return _WsgiBody(reply)

    def check(self, method: str, target: str) -> Union[Reply, Window]:
        """The request's window, or the error reply; reads nothing."""
        path, _, query = target.partition("?")
        path = unquote(path, errors="replace")
        if path != SAMPLING_PATH:
            return _error(404, f"no such path {path!r}; the historian serves {SAMPLING_PATH!r}")
        if method not in ("GET", "HEAD"):
            return _error(405, f"method {method} is not allowed; use GET", [("Allow", "GET, HEAD")])
        args: dict = {}
        for key, value in parse_qsl(query, keep_blank_values=True, errors="replace"):
            args.setdefault(key, []).append(value)
        try:
            return _window(args)
        except _BadRequest as exc:
            return _error(exc.status, str(exc))

    def answer(self, window: Window) -> Reply:
        """The reply to a checked request, its first chunk already made.

        The first chunk is made here so that an unknown point or a broken
        store is still a status of its own, before any row is sent.
        """
        try:
            store, identity = self._take()
        except HistorianStoreError as exc:
            # the store went away or was replaced by something else after start-up
            _log.error("%s", exc)
            return _error(500, str(exc))
        try:
            chunks = self._rows(store, identity, window)
            first = next(chunks)
            # a window of one chunk is made whole here, and its connection is free at once
            rest = list(chunks) if window.tick_count <= CHUNK_TICKS else None
        except (UnknownPointError, NoSamplesError) as exc:
            chunks.close()
            return _error(404, str(exc))
        except Exception:
            # A fault of the store or of this code, not of the request: say so
            # without the details, which go to the log. (The rows have
            # closed the connection.)
            _log.exception("sampling request for point %.200r failed", window.name)
            return _error(500, "internal historian error; see the server log")
        content_type = _QUOTED if self.quoted else _JSON
        if rest is not None:
            body = first + b"".join(rest)
            return Reply(200, [("Content-Type", content_type), ("Content-Length", str(len(body)))], iter([body]),
                         whole=True)
        return Reply(200, [("Content-Type", content_type)], itertools.chain([first], chunks), chunks.close)

    def _rows(self, store: HistorianStore, identity: Optional[tuple], window: Window) -> Iterator[bytes]:
        usable = False  # whether the connection may serve another answer
        try:
            opening = '"[' if self.quoted else "["
            for index, (ticks, values) in enumerate(
                store.sample_arrays(window.name, window.start_ms, window.tick_count, window.period_ms, CHUNK_TICKS)
            ):
                yield (opening if index == 0 else ",").encode() + rows_text(ticks, values)
            # not JSON any more when quoted, so it is not labelled as JSON either
            yield b']"' if self.quoted else b"]"
            usable = True
        except (UnknownPointError, NoSamplesError, GeneratorExit):
            usable = True  # the request's fault, or a client gone: the store is fine
            raise
        finally:
            if usable:
                self._give_back(store, identity)
            else:
                store.close()

    def _file_identity(self) -> Optional[tuple]:
        """What tells this file from another one put in its place, or from
        itself rewritten in place (write-ahead logging leaves the file as it
        is between checkpoints); None when it cannot be looked at."""
        try:
            stat = os.stat(self.store_path)
        except OSError:
            return None
        return stat.st_dev, stat.st_ino, stat.st_size, stat.st_mtime_ns

    def _take(self) -> Tuple[HistorianStore, Optional[tuple]]:
        """An open store for one answer, and the identity of the file it reads."""
        identity = self._file_identity()
        with self._lock:
            if identity is not None and identity == self._identity and self._idle:
                return self._idle.pop(), identity
            stale, self._idle = self._idle, []
        for store in stale:
            store.close()
        # HistorianStoreError when the file is gone or not a store any more
        return HistorianStore(self.store_path), identity

    def _give_back(self, store: HistorianStore, identity: Optional[tuple]) -> None:
        with self._lock:
            if identity is not None and identity != self._identity:
                for idle in self._idle:
                    idle.close()
                self._idle, self._identity = [], identity
            if identity is not None and identity == self._identity and len(self._idle) < _IDLE_STORES:
                self._idle.append(store)
                return
        store.close()


_DAY_MS = 86_400_000
_DIGITS = np.frombuffer(b"0123456789", dtype=np.uint8)


def _two_digits(out: np.ndarray, at: int, numbers: np.ndarray) -> None:
    out[:, at] = _DIGITS[numbers // 10]
    out[:, at + 1] = _DIGITS[numbers % 10]


def rows_text(ticks_ms: np.ndarray, values: np.ndarray) -> bytes:
    """The JSON rows ``["<tick time>",<value>]`` of the ticks, joined by commas.

    The same text as ``json.dumps`` of the rows with ``format_tick`` (no
    blanks), built without a step per tick in the interpreter: every row is
    laid out in a byte matrix, its unused bytes zero, and the zeros are
    dropped at the end. A value's text is ``repr`` of the float, as
    ``json.dumps`` writes it, made once per distinct value.
    """
    count = ticks_ms.size
    if count == 0:
        return b""
    # by bit pattern, so that -0.0 keeps its own text
    distinct, which = np.unique(np.ascontiguousarray(values, dtype=np.float64).view(np.int64), return_inverse=True)
    texts = np.array([repr(value).encode() for value in distinct.view(np.float64).tolist()], dtype=bytes)
    width = texts.dtype.itemsize
    value_bytes = texts.view(np.uint8).reshape(-1, width)[which.reshape(-1)]
    # [" date(10) blank time(8) .mmm(4) ", value ] ,
    layout = np.zeros((count, 2 + 23 + 2 + width + 2), dtype=np.uint8)
    layout[:, 0:2] = np.frombuffer(b'["', dtype=np.uint8)
    days, in_day = np.divmod(ticks_ms, _DAY_MS)
    first_day, last_day = int(days.min()), int(days.max())
    dates = np.arange(first_day, last_day + 1).astype("datetime64[D]").astype("S10")
    layout[:, 2:12] = dates.view(np.uint8).reshape(-1, 10)[days - first_day]
    layout[:, 12] = ord(" ")
    seconds, milliseconds = np.divmod(in_day, 1000)
    _two_digits(layout, 13, seconds // 3600)
    layout[:, 15] = ord(":")
    _two_digits(layout, 16, seconds // 60 % 60)
    layout[:, 18] = ord(":")
    _two_digits(layout, 19, seconds % 60)
    fraction = milliseconds != 0
    if fraction.any():
        part = layout[fraction]
        part[:, 21] = ord(".")
        part[:, 22] = _DIGITS[milliseconds[fraction] // 100]
        part[:, 23] = _DIGITS[milliseconds[fraction] // 10 % 10]
        part[:, 24] = _DIGITS[milliseconds[fraction] % 10]
        layout[fraction] = part
    layout[:, 25:27] = np.frombuffer(b'",', dtype=np.uint8)
    layout[:, 27:27 + width] = value_bytes
    layout[:, 27 + width] = ord("]")
    layout[:, 28 + width] = ord(",")
    flat = layout.reshape(-1)
    return flat[flat != 0].tobytes()[:-1]


class _WsgiBody:
    """A reply's chunks as a WSGI body, whose close() the server calls."""

    def __init__(self, reply: Reply):
        self._reply = reply

    def __iter__(self) -> Iterator[bytes]:
        return iter(self._reply.chunks)

    def close(self) -> None:
        self._reply.close()


class _TickBudget:
    """The ticks of the answers in progress, at most `limit` of them.

    One answer larger than the limit is still served, alone.
    """

    def __init__(self, limit: int):
        self.limit = limit
        self.in_use = 0
        self._changed = asyncio.Condition()

    async def acquire(self, ticks: int, wait: float) -> bool:
        fits = lambda: self.in_use == 0 or self.in_use + ticks <= self.limit  # noqa: E731
        if fits():
            # the usual case, decided without a turn of the event loop (nothing
            # runs between the test and the count)
            self.in_use += ticks
            return True
        async with self._changed:
            try:
                await asyncio.wait_for(self._changed.wait_for(fits), wait)
            except asyncio.TimeoutError:
                return False
            self.in_use += ticks
            return True

    async def release(self, ticks: int) -> None:
        async with self._changed:
            self.in_use -= ticks
            self._changed.notify_all()


class HistorianServer:
    """Serves a HistorianApp on a listening socket, within `limits`.

    :meth:`serve_forever` runs the event loop in the calling thread until
    :meth:`shutdown` (from any thread) or, with signal handlers installed,
    SIGINT or SIGTERM.
    """

    def __init__(self, app: HistorianApp, listener: socket.socket, limits: ServerLimits = ServerLimits(),
                 verbose: bool = False):
        self.app = app
        self.listener = listener
        self.limits = limits.resolved()
        self.verbose = verbose
        self.port = listener.getsockname()[1]
        self.started = threading.Event()
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._stopped: Optional[asyncio.Event] = None
        self._open: dict = {}  # writer -> its handler task, every open connection
        self._waiting: "collections.OrderedDict" = collections.OrderedDict()  # writer -> None, oldest first

    def serve_forever(self, handle_signals: bool = False) -> None:
        loop = asyncio.new_event_loop()
        try:
            loop.run_until_complete(self._run(handle_signals))
        finally:
            loop.close()

    def shutdown(self) -> None:
        self.started.wait()
        self._loop.call_soon_threadsafe(self._stopped.set)

    async def _run(self, handle_signals: bool) -> None:
        self._loop = asyncio.get_running_loop()
        self._stopped = asyncio.Event()
        if handle_signals:
            for signum in (signal.SIGINT, signal.SIGTERM):
                self._loop.add_signal_handler(signum, self._stopped.set)
        self._budget = _TickBudget(self.limits.max_ticks_in_flight)
        pool = concurrent.futures.ThreadPoolExecutor(self.limits.workers, thread_name_prefix="quorvel-historian")
        self._pool = pool
        server = await asyncio.start_server(self._connection, sock=self.listener)
        self.started.set()
        try:
            await self._stopped.wait()
        finally:
            # Accepting stops first, and the connections accepted by then reach
            # their handlers, which cut them (_connection), before the server
            # closes: asyncio drops a connection still being handed over when
            # its server closes without closing its socket. The loop turns
            # until no task but this one is left (bounded: a handler stuck in a
            # read of the store ends with the pool); a cut closes its socket at
            # the loop's next turn, hence the last one.
            self._loop.remove_reader(self.listener.fileno())
            settled = self._loop.time() + _SETTLE_S
            while True:
                for writer, handler in list(self._open.items()):
                    writer.transport.abort()
                    handler.cancel()
                others = asyncio.all_tasks() - {asyncio.current_task()}
                if not others or self._loop.time() > settled:
                    break
                await asyncio.wait(others, timeout=0.01)
            server.close()
            await server.wait_closed()
            pool.shutdown(wait=True)
            await asyncio.sleep(0)

    # -- one connection --------------------------------------------------

    async def _connection(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        if self._stopped.is_set():
            writer.transport.abort()  # accepted as the server stopped: nobody will answer it
            return
        if len(self._open) >= self.limits.max_connections and self._waiting:
            oldest = next(iter(self._waiting))
            self._waiting.pop(oldest)
            oldest.close()
        self._open[writer] = asyncio.current_task()
        conn = h11.Connection(h11.SERVER, max_incomplete_event_size=self.limits.max_head_bytes)
        try:
            while True:
                request = await self._request(conn, reader, writer)
                if request is None:
                    break
                await self._reply(conn, writer, request)
                if conn.our_state is not h11.DONE or conn.their_state is not h11.DONE:
                    break  # a request with a body, or one that asked to close
                conn.start_next_cycle()
        except (ConnectionError, asyncio.TimeoutError, h11.LocalProtocolError):
            writer.transport.abort()
        except asyncio.CancelledError:
            pass  # the server is shutting down; the connection is already cut
        finally:
            self._waiting.pop(writer, None)
            self._open.pop(writer, None)
            writer.close()

    async def _request(self, conn: h11.Connection, reader, writer) -> Optional[h11.Request]:
        """The next request's head, or None when the connection is to close."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + self.limits.head_timeout
        self._waiting[writer] = None
        try:
            while True:
                try:
                    event = conn.next_event()
                except h11.RemoteProtocolError as exc:
                    status = exc.error_status_hint
                    message = (f"the request line and headers exceed {self.limits.max_head_bytes} bytes"
                               if status == 431 else f"not an HTTP request: {exc}")
                    self._send_whole(conn, writer, _error(status, message))
                    return None
                if isinstance(event, h11.Request):
                    return event
                if event is not h11.NEED_DATA:
                    return None  # ConnectionClosed, or a pipelined request's data we do not take
                try:
                    data = await _within(reader.read(65536), max(0.0, deadline - loop.time()))
                except asyncio.TimeoutError:
                    if not _idle(conn):
                        self._send_whole(conn, writer, _error(
                            408, f"the request line and headers did not arrive within {self.limits.head_timeout:g} s"))
                    return None
                conn.receive_data(data)
        finally:
            self._waiting.pop(writer, None)

    def _send_whole(self, conn: h11.Connection, writer, reply: Reply) -> None:
        """Writes a small reply without waiting for the client to read it."""
        with contextlib.suppress(h11.LocalProtocolError):
            writer.write(conn.send(h11.Response(status_code=reply.status, reason=_reason(reply.status),
                                                headers=reply.headers + [("Connection", "close")])))
            for chunk in reply.chunks:
                writer.write(conn.send(h11.Data(data=chunk)))
            writer.write(conn.send(h11.EndOfMessage()))

    async def _reply(self, conn: h11.Connection, writer, request: h11.Request) -> None:
        loop = asyncio.get_running_loop()
        method = request.method.decode("ascii", "replace")
        target = request.target.decode("ascii", "replace")
        # a request without a body is complete with its head
        with contextlib.suppress(h11.RemoteProtocolError):
            conn.next_event()
        checked = self.app.check(method, target)
        if isinstance(checked, Reply):
            await self._send(conn, writer, checked, method)
            self._log(writer, method, target, checked.status)
            return
        ticks = checked.tick_count
        if not await self._budget.acquire(ticks, self.limits.queue_wait):
            reply = _error(503, "the historian is busy; try again shortly", [("Retry-After", "1")])
            await self._send(conn, writer, reply, method)
            self._log(writer, method, target, reply.status)
            return
        try:
            reply = await loop.run_in_executor(self._pool, self.app.answer, checked)
            try:
                await self._send(conn, writer, reply, method)
            finally:
                if not reply.whole:
                    await loop.run_in_executor(self._pool, reply.close)
            self._log(writer, method, target, reply.status)
        finally:
            await self._budget.release(ticks)

    async def _send(self, conn: h11.Connection, writer, reply: Reply, method: str) -> None:
        loop = asyncio.get_running_loop()
        await self._write(writer, conn.send(h11.Response(status_code=reply.status, reason=_reason(reply.status),
                                                           headers=reply.headers)))
        if method != "HEAD" and reply.whole:
            for chunk in reply.chunks:
                await self._write(writer, conn.send(h11.Data(data=chunk)))
        elif method != "HEAD":
            while True:
                try:
                    chunk = await loop.run_in_executor(self._pool, next, reply.chunks, None)
                except Exception:
                    # the status is sent: all that is left is to cut the answer
                    # short, which the client sees as an incomplete body
                    _log.exception("answer with status %d failed while being sent", reply.status)
                    raise ConnectionAbortedError from None
                if chunk is None:
                    break
                await self._write(writer, conn.send(h11.Data(data=chunk)))
        await self._write(writer, conn.send(h11.EndOfMessage()))

    async def _write(self, writer, data: Optional[bytes]) -> None:
        if data:
            if writer.transport.is_closing():
                raise ConnectionResetError("the connection is closed")
            writer.write(data)
            # drain() waits only while the transport holds more than its
            # high-water mark; below it, the wait (a task of its own) is skipped
            if writer.transport.get_write_buffer_size() > writer.transport.get_write_buffer_limits()[1]:
                await _within(writer.drain(), self.limits.write_timeout)

    def _log(self, writer, method: str, target: str, status: int) -> None:
        if self.verbose:
            peer = writer.get_extra_info("peername") or ("?",)
            _log.info('%s "%s %.300s" %d', peer[0], method, target, status)


#: How long a stopping server waits at most for its connections' tasks to end.
_SETTLE_S = 5.0


async def _within(awaitable, seconds: float):
    """The awaitable's result, or asyncio.TimeoutError after `seconds`. From
    Python 3.11 on a timer on the running task, without the task of its own
    that wait_for makes for every read of every request."""
    if _TIMEOUT is None:
        return await asyncio.wait_for(awaitable, seconds)
    async with _TIMEOUT(seconds):
        return await awaitable


_TIMEOUT = getattr(asyncio, "timeout", None)


def _reason(status: int) -> bytes:
    return http.HTTPStatus(status).phrase.encode()


def _idle(conn: h11.Connection) -> bool:
    # nothing of a next request has arrived: the connection only waited
    return conn.their_state is h11.IDLE and not conn.trailing_data[0]


def _listen(host: str, port: int) -> socket.socket:
    """A socket listening on host:port; OSError if it cannot be had."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    return socket.create_server((host, port), family=family, backlog=1024)


@contextlib.contextmanager
def running_historian(
    store_path: Union[str, os.PathLike],
    host: str = DEFAULT_HOST,
    port: int = DEFAULT_PORT,
    quoted: bool = False,
    verbose: bool = False,
    limits: ServerLimits = ServerLimits(),
) -> Iterator[str]:
    """Serve `store_path` in a background thread; yield the base URL.

    The URL is "http://<host>:<port>" (port 0 picks a free port, and the URL
    then names the one picked). The server accepts connections when the
    block starts and is shut down, its socket closed, when the block ends.
    """
    app = HistorianApp(store_path, quoted=quoted)
    listener = _listen(host, port)
    try:
        server = HistorianServer(app, listener, limits, verbose)
        thread = threading.Thread(target=server.serve_forever, name="quorvel-historian", daemon=True)
        thread.start()
        server.started.wait()
        try:
            yield f"http://{host}:{server.port}"
        finally:
            server.shutdown()
            thread.join()
    finally:
        listener.close()


def _serve(args) -> int:
    try:
        app = HistorianApp(args.store, quoted=args.quoted)
        listener = _listen(args.host, args.port)
    except HistorianStoreError as exc:
        print(f"quorvel-historian: error: {exc}", file=sys.stderr)
        return 1
    except OSError as exc:
        # asyncio's text repeats the address after the reason; the reason alone reads as one line
        why = os.strerror(exc.errno) if exc.errno else str(exc)
        print(f"quorvel-historian: error: cannot listen on {args.host}:{args.port}: {why}", file=sys.stderr)
        return 1
    if args.verbose:
        logging.basicConfig(level=logging.INFO, format="%(asctime)s %(message)s")
    limits = ServerLimits(head_timeout=args.head_timeout, workers=args.workers or 1)
    if args.processes > 1:
        return _serve_processes(args, app, listener, limits)
    with listener:
        server = HistorianServer(app, listener, limits, args.verbose)
        form = "quoted " if args.quoted else ""
        print(f"quorvel-historian: serving {args.store} as {form}JSON at http://{args.host}:{server.port}", flush=True)
        # A service manager stops us with SIGTERM; leave as cleanly as on Ctrl-C.
        server.serve_forever(handle_signals=True)
    return 0


def _reuse_port_listener(host: str, port: int) -> socket.socket:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind((host, port))
    return sock


def _serve_processes(args, app: HistorianApp, probe: socket.socket, limits: ServerLimits) -> int:
    """Serves from `args.processes` processes, each a whole server of its
    own (event loop, worker, limits) on its own socket of the same address:
    the kernel spreads the connections over them (SO_REUSEPORT), so answers
    are built on as many cores as there are processes.

    This process only starts them, stops them on SIGTERM or Ctrl-C, and
    stops them all when one of them ends.
    """
    probe.close()
    try:
        # bound, never listening: it holds the address (and, for port 0, the
        # port picked) for the serving processes, and takes no connection
        holder = _reuse_port_listener(args.host, args.port)
    except OSError as exc:
        why = os.strerror(exc.errno) if exc.errno else str(exc)
        print(f"quorvel-historian: error: cannot listen on {args.host}:{args.port}: {why}", file=sys.stderr)
        return 1
    port = holder.getsockname()[1]
    ready_read, ready_write = os.pipe()
    children = []
    for _ in range(args.processes):
        pid = os.fork()
        if pid == 0:  # a serving process
            code = 1
            try:
                os.close(ready_read)
                holder.close()
                signal.signal(signal.SIGINT, signal.SIG_IGN)  # the starting process stops us with SIGTERM
                listener = _reuse_port_listener(args.host, port)
                listener.listen(1024)
                server = HistorianServer(app, listener, limits, args.verbose)
                os.write(ready_write, b"1")
                os.close(ready_write)
                server.serve_forever(handle_signals=True)
                code = 0
            except BaseException:  # noqa: B036 - a forked child never returns into its parent's code
                _log.exception("a serving process failed")
            finally:
                os._exit(code)
        children.append(pid)
    os.close(ready_write)
    started = 0
    while started < len(children):
        got = os.read(ready_read, len(children) - started)
        if not got:
            break
        started += len(got)
    os.close(ready_read)
    stop = threading.Event()

    def _stop(signum, frame):
        stop.set()
        for pid in children:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGTERM)

    previous = {signum: signal.signal(signum, _stop) for signum in (signal.SIGINT, signal.SIGTERM)}
    status = 0
    try:
        if started < len(children):
            print("quorvel-historian: error: a serving process did not start (see its log)", file=sys.stderr)
            _stop(None, None)
            status = 1
        else:
            form = "quoted " if args.quoted else ""
            print(f"quorvel-historian: serving {args.store} as {form}JSON at http://{args.host}:{port} from "
                  f"{len(children)} processes", flush=True)
        remaining = set(children)
        while remaining:
            pid, code = os.wait()
            remaining.discard(pid)
            if not stop.is_set():
                # one process gone: its share of the connections would be refused
                print(f"quorvel-historian: error: serving process {pid} ended; stopping", file=sys.stderr)
                status = 1
                _stop(None, None)
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
        holder.close()
    return status


def _load(args) -> int:
    try:
        count = load_csv(args.store, args.csv)
    except (LoadError, HistorianStoreError) as exc:
        print(f"quorvel-historian: error: {exc}", file=sys.stderr)
        return 1
    except OSError as exc:
        print(f"quorvel-historian: error: cannot read {args.csv}: {exc.strerror or exc}", file=sys.stderr)
        return 1
    noun = "sample" if count == 1 else "samples"
    print(f"quorvel-historian: loaded {count} {noun} from {args.csv} into {args.store}")
    return 0


def _positive(text: str) -> float:
    value = float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"{text!r} is not a positive number")
    return value


def _processes(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if not 1 <= value <= 256:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number of processes from 1 to 256")
    return value


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="quorvel-historian", description="Stand-in plant historian serving point samples from a SQLite store."
    )
    program.add_version_option(parser)
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    serve = commands.add_parser(
        "serve", help="answer sampling requests from STORE",
        description="Answer sampling requests from STORE, one row per tick. Ticks outside a point's stored "
        "data are filled, not refused: before its first sample with that first value, after its last sample "
        "with that last value, so a window past the data reads as a flat line (quorvel-monitor warns about it).",
    )
    serve.add_argument("store", metavar="STORE", help="SQLite store file made by 'load'")
    serve.add_argument("--host", default=DEFAULT_HOST, help=f"address to bind (default {DEFAULT_HOST})")
    serve.add_argument("--port", type=int, default=DEFAULT_PORT, help=f"port to bind (default {DEFAULT_PORT})")
    serve.add_argument("--quoted", action="store_true", help="wrap each answer array in quotation marks")
    serve.add_argument("--verbose", action="store_true", help="log every request")
    serve.add_argument("--workers", type=int, default=None,
                       help="threads reading the store and formatting answers (default 1)")
    serve.add_argument("--processes", type=_processes, default=1, metavar="N",
                       help="serving processes, each with its own event loop, workers and limits, on one address"
                            " (default 1)")
    serve.add_argument("--head-timeout", type=_positive, default=ServerLimits.head_timeout, metavar="SECONDS",
                       help="seconds a client has to send its request line and headers, and that an idle"
                            f" connection stays open (default {ServerLimits.head_timeout:g})")
    serve.set_defaults(run=_serve)
    load = commands.add_parser("load", help="load a wide CSV file (time,<point>,...) into STORE")
    load.add_argument("store", metavar="STORE", help="SQLite store file, created if missing")
    load.add_argument("csv", metavar="CSV", help="CSV file with header 'time,<point 1>,<point 2>,...'")
    load.set_defaults(run=_load)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = _parser().parse_args(argv)
    return program.run_program(lambda: args.run(args))


if __name__ == "__main__":
    sys.exit(main())
