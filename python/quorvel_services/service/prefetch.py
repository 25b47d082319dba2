"""The windows of a period's models fetched ahead from the historian.

A period's models are scored and stored one after another, so that each
model's results and progress are written in order, one transaction per
model and window. Fetching is most of a model's time, and most of a fetch
is waiting for the historian; so the windows the models are expected to ask
for are fetched a few at a time in threads while the first models are
scored, and each model takes its window when it asks for exactly that one.

A window fetched ahead is the same request the model would have made a
moment later; a failure is kept and raised when the window is asked for, so
the model's fault reads as if it had fetched the window itself. A window
nobody asked for is dropped at the end of the period.

When the historian is read in worker processes (sources.historian,
``QUORVEL_HISTORIAN_PROCESSES``), every window of the period is handed to
them: they decode the answers side by side, off this process's interpreter
lock, which threads could not. Without them, threads fetch ahead, if
``QUORVEL_PREFETCH_MODELS`` asks for it.
"""

from __future__ import annotations

import concurrent.futures
import threading
from typing import Any, Optional, Sequence

from quorvel_services.settings import whole_number

__all__ = ["PREFETCH_SETTING", "WindowsAhead"]

#: How many models' windows are fetched at once ahead of their scoring; 0
#: (the default) turns fetching ahead off. Each window still asks its points
#: a few at a time (sources.historian's own bound), so the historian sees at
#: most this many times that many requests at once. Off by default: against
#: the stand-in historian on loopback a period is client-bound (each request
#: costs the client about as much as the historian), and the threads fetching
#: ahead only took turns at the interpreter lock with the scoring and storing,
#: which made a period of 100 models 10-20 % slower; against a historian
#: whose answers take longer than the client's work it overlaps the waits.
PREFETCH_SETTING = "QUORVEL_PREFETCH_MODELS"
DEFAULT_MODELS = 0
_MAX_MODELS = 32


def _models_at_once() -> int:
    return whole_number(PREFETCH_SETTING, DEFAULT_MODELS, 0, _MAX_MODELS)


def _key(points: Sequence[str], start, end, interval) -> tuple:
    return tuple(points), start, end, interval


class WindowsAhead:
    """Windows of `source` (a source name or None: the historian) fetched in
    threads, each fetch taken once, by a request for that very window."""

    def __init__(self, source: Any = None):
        self.source = source
        self._pool: Optional[concurrent.futures.ThreadPoolExecutor] = None
        self._workers = 0
        self._fetched: dict = {}
        self._lock = threading.Lock()

    def fetch(self, windows: Sequence[tuple]) -> None:
        """Starts fetching each (points, start, end, interval) of `windows`."""
        self.drop()
        if windows and self._in_worker_processes(windows):
            return
        workers = _models_at_once() if windows else 0
        if not workers:
            return
        from quorvel_services.sources import history_source

        source = history_source(self.source)
        if self._pool is None or self._workers != workers:
            if self._pool is not None:
                self._pool.shutdown(wait=False)
            self._pool = concurrent.futures.ThreadPoolExecutor(workers, thread_name_prefix="quorvel-prefetch")
            self._workers = workers
        with self._lock:
            for points, start, end, interval in windows:
                # one fetch per model expected to ask, even for models of the same points
                self._fetched.setdefault(_key(points, start, end, interval), []).append(
                    self._pool.submit(source.window, list(points), start, end, interval))

    def _in_worker_processes(self, windows: Sequence[tuple]) -> bool:
        """Hands the windows to the historian's worker processes, if it has
        any: all of the period's, each read whole by one of them, as many at
        once as there are processes, while this process scores and stores."""
        if self.source is not None:
            from quorvel_services.sources import HISTORIAN

            if self.source != HISTORIAN:
                return False
        from quorvel_services.sources.historian import submit_window

        with self._lock:
            for points, start, end, interval in windows:
                ahead = submit_window(points, start, end, interval)
                if ahead is None:
                    return False
                self._fetched.setdefault(_key(points, start, end, interval), []).append(ahead)
        return True

    def take(self, points: Sequence[str], start, end, interval) -> Optional[concurrent.futures.Future]:
        """The fetch of this very window, if one was started (and not taken
        yet); its result() is the window or raises what the fetch raised."""
        with self._lock:
            fetches = self._fetched.get(_key(points, start, end, interval))
            return fetches.pop(0) if fetches else None

    def drop(self) -> None:
        """Forgets the windows not taken; those not begun are not fetched."""
        with self._lock:
            left, self._fetched = self._fetched, {}
        for fetches in left.values():
            for future in fetches:
                future.cancel()
