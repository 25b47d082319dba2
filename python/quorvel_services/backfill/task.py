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
import warnings
from dataclasses import dataclass
from typing import Mapping, Sequence

import pandas as pd

from .dataset import window_path, write_window
from .history_files import history_directory
from .jobs import Window, format_time
from .manifest import Outcome

from quorvel_services.errors import InputError

__all__ = ["HISTORIAN", "WindowTask", "run_window"]

#: The source name that means "ask the historian".
HISTORIAN = "historian"


@dataclass(frozen=True)
class WindowTask:
    window: Window
    description: Mapping  #: the model description record, as stored
    points: Sequence[str]  #: the model's base points, in model order
    source: str  #: HISTORIAN or a history directory
    out: str  #: the output directory


def _fetch(task: WindowTask) -> pd.DataFrame:
    window = task.window
    if task.source == HISTORIAN:
        from quorvel_services.monitoring import fetch_window

        return fetch_window(list(task.points), format_time(window.fetch_start), format_time(window.end), window.interval)
    return history_directory(task.source).window(task.points, window.fetch_start, window.end, window.interval)


def _message(exc: BaseException) -> str:
    text = str(exc).strip()
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


def run_window(task: WindowTask) -> Outcome:
    """Fetch, score and write one window; never raises for the window's own faults."""
    from quorvel_services.monitoring import score_window

    window = task.window
    fetched = scored = written = time.perf_counter()
    started = fetched
    stage = "fetching"
    notes: list[str] = []
    try:
        history = _fetch(task)
        fetched = time.perf_counter()
        stage = "scoring"
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            frame = score_window(task.description, history)
        notes = list(dict.fromkeys(str(item.message) for item in caught))
        # The lead rows belong to the window before; keep only this window's ticks.
        frame = frame.loc[pd.to_datetime(frame.index) >= pd.Timestamp(window.start)]
        if len(frame) != window.samples:
            raise InputError(f"{len(frame)} rows scored where the window has {window.samples} samples")
        scored = time.perf_counter()
        stage = "writing"
        write_window(frame, window_path(task.out, window.model_id, window.version, window.start))
        written = time.perf_counter()
    except Exception as exc:
        now = time.perf_counter()
        fetched = fetched if stage != "fetching" else now
        scored = scored if stage == "writing" else now
        return Outcome(
            window.key,
            "failed",
            error=f"{stage}: {_message(exc)}",
            warnings="\n".join(notes) or None,
            fetch_seconds=fetched - started,
            score_seconds=max(0.0, scored - fetched),
            write_seconds=max(0.0, now - scored),
        )
    return Outcome(
        window.key,
        "done",
        rows=len(frame),
        alarms=int(frame["alarm"].sum()),
        warnings="\n".join(notes) or None,
        fetch_seconds=fetched - started,
        score_seconds=scored - fetched,
        write_seconds=written - scored,
    )
