"""The progress line and the closing summary of a backfill.

On a terminal the line is redrawn in place at most a few times a second;
into a file or a pipe a line is written every ten seconds instead, so a log
stays readable.
"""

from __future__ import annotations

import time
from dataclasses import dataclass, field
from typing import Optional, TextIO

__all__ = ["Progress", "Tally", "duration"]

_BAR_WIDTH = 24
_TERMINAL_EVERY = 0.2
_LOG_EVERY = 10.0


def duration(seconds: float) -> str:
    seconds = int(round(seconds))
    hours, rest = divmod(seconds, 3600)
    minutes, seconds = divmod(rest, 60)
    return f"{hours}:{minutes:02d}:{seconds:02d}"


@dataclass
class Tally:
    """Counts of this run, and the seconds the workers spent in each stage."""

    windows: int  #: windows this run has to do
    samples: int  #: rows those windows write
    skipped: int = 0  #: windows already done by an earlier run
    done: int = 0
    failed: int = 0
    rows: int = 0
    alarms: int = 0
    warned: int = 0  #: windows whose scoring warned (missing values, held data)
    planned_rows_finished: int = 0  #: planned rows of the windows finished, done or failed
    fetch_seconds: float = 0.0
    score_seconds: float = 0.0
    write_seconds: float = 0.0
    started: float = field(default_factory=time.monotonic)
    stopped: Optional[float] = None  #: set when the last window is in, so the cluster's shutdown does not count

    def stop(self) -> None:
        if self.stopped is None:
            self.stopped = time.monotonic()

    @property
    def finished(self) -> int:
        return self.done + self.failed

    @property
    def elapsed(self) -> float:
        return (self.stopped if self.stopped is not None else time.monotonic()) - self.started

    @property
    def rate(self) -> float:
        """Rows written per second of wall time."""
        elapsed = self.elapsed
        return self.rows / elapsed if elapsed > 0 else 0.0

    def left(self) -> Optional[float]:
        """Seconds still to go at the rate so far, None before the first window."""
        if not self.planned_rows_finished:
            return None
        return self.elapsed * (self.samples - self.planned_rows_finished) / self.planned_rows_finished


class Progress:
    def __init__(self, tally: Tally, stream: Optional[TextIO]):
        self.tally = tally
        self.stream = stream
        self.terminal = bool(stream is not None and getattr(stream, "isatty", lambda: False)())
        self._last = 0.0
        self._drawn = False

    def line(self) -> str:
        tally = self.tally
        share = tally.finished / tally.windows if tally.windows else 1.0
        filled = int(share * _BAR_WIDTH)
        left = tally.left()
        left_text = "--:--:--" if left is None else duration(left)
        return (
            f"[{'#' * filled}{'.' * (_BAR_WIDTH - filled)}] {tally.finished}/{tally.windows} windows,"
            f" {tally.failed} failed, {tally.rate:,.0f} samples/s, {left_text} left"
        )

    def update(self, force: bool = False) -> None:
        if self.stream is None:
            return
        now = time.monotonic()
        if not force and now - self._last < (_TERMINAL_EVERY if self.terminal else _LOG_EVERY):
            return
        self._last = now
        if self.terminal:
            self.stream.write("\r" + self.line() + "\x1b[K")
            self._drawn = True
        else:
            self.stream.write(self.line() + "\n")
        self.stream.flush()

    def close(self) -> None:
        if self.stream is not None and self._drawn:
            self.stream.write("\n")
            self.stream.flush()
            self._drawn = False
