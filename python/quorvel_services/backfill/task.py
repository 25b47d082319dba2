"""The work of one window, run in a worker process.

Fetch the window's history (with its lead), score it with the monitoring
API, keep the rows from the window's first tick on, write them to the
window's file. Every failure of the window itself (historian error,
missing point, bad data, a file that cannot be written) becomes a "failed"
outcome with its message, so one bad window never stops the others; only a
worker that dies takes its tasks with it, and Dask gives them to another.
"""

from __future__ import annotations

import time
from dataclasses import dataclass
from typing import Mapping

from quorvel_services.monitoring import SpanError, score_span
from quorvel_services.monitoring.partial import MAX_MISSING_SHARE
from quorvel_services.sources import HISTORIAN
from quorvel_services.sources.historian import in_this_process

from .dataset import window_path, write_window
from .jobs import Window
from .manifest import Outcome

__all__ = ["HISTORIAN", "MAX_MISSING_SHARE", "WindowTask", "run_window"]


@dataclass(frozen=True)
class WindowTask:
    window: Window
    description: Mapping  #: the model description record, as stored
    source: str  #: HISTORIAN or a history file or directory
    out: str  #: the output directory
    #: the share of the model's columns a sample may miss and still be scored (partial)
    max_missing: float = MAX_MISSING_SHARE


def _message(exc: BaseException) -> str:
    text = str(exc).strip()
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


def run_window(task: WindowTask) -> Outcome:
    """Fetch, score and write one window; never raises for the window's own faults."""
    window = task.window
    started = time.perf_counter()
    try:
        # the cluster's processes are the backfill's parallelism: each reads its own answers
        with in_this_process():
            span = score_span(task.description, window.start, window.end, window.interval, task.source,
                              max_missing=task.max_missing)
    except SpanError as exc:
        failed = time.perf_counter() - started
        fetching = exc.stage == "fetching"
        return Outcome(
            window.key,
            "failed",
            error=f"{exc.stage}: {_message(exc.cause)}",
            fetch_seconds=failed if fetching else 0.0,
            score_seconds=0.0 if fetching else failed,
            write_seconds=0.0,
        )
    notes = "\n".join(span.notes) or None
    frame = span.frame
    scored = time.perf_counter()
    try:
        write_window(frame, window_path(task.out, window.model_id, window.version, window.start))
    except Exception as exc:
        return Outcome(
            window.key,
            "failed",
            error=f"writing: {_message(exc)}",
            warnings=notes,
            fetch_seconds=span.fetch_seconds,
            score_seconds=span.score_seconds,
            write_seconds=time.perf_counter() - scored,
        )
    return Outcome(
        window.key,
        "done",
        rows=len(frame),
        alarms=int(frame["alarm"].sum()),
        warnings=notes,
        fetch_seconds=span.fetch_seconds,
        score_seconds=span.score_seconds,
        write_seconds=time.perf_counter() - scored,
    )
