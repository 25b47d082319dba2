"""Clocks for the scheduler: the wall clock, a fast simulated one for the
demonstration, and a manual one that tests step by hand.

A clock gives the plant's local time (naive datetimes, like the
historian's timestamps) and waits for a stop event at most a number of
seconds of its own time.
"""

from __future__ import annotations

import threading
import time
from datetime import datetime, timedelta
from typing import Optional

from quorvel_services.errors import InputError

__all__ = ["ManualClock", "SimulatedClock", "SystemClock"]


class SystemClock:
    def now(self) -> datetime:
        return datetime.now().replace(microsecond=0)

    def wait(self, stop: threading.Event, seconds: float) -> bool:
        """Sleep until `seconds` have passed or `stop` is set; True if set."""
        return stop.wait(max(seconds, 0.0))


class SimulatedClock:
    """Plant time that starts at `start` and runs `speed` times faster than
    the wall clock; it stands still at `end` when one is given."""

    def __init__(self, start: datetime, speed: float, end: Optional[datetime] = None):
        if speed <= 0:
            raise InputError(f"speed must be positive, got {speed!r}")
        self.start, self.speed, self.end = start, float(speed), end
        self._t0 = time.monotonic()

    def now(self) -> datetime:
        when = self.start + timedelta(seconds=(time.monotonic() - self._t0) * self.speed)
        if self.end is not None and when > self.end:
            when = self.end
        return when.replace(microsecond=0)

    def wait(self, stop: threading.Event, seconds: float) -> bool:
        return stop.wait(max(seconds, 0.0) / self.speed)


class ManualClock:
    """Time that moves only when told: `wait` jumps ahead at once, so a loop
    over a simulated day takes no longer than its work."""

    def __init__(self, now: datetime):
        self._now = now

    def now(self) -> datetime:
        return self._now

    def set(self, now: datetime) -> None:
        self._now = now

    def wait(self, stop: threading.Event, seconds: float) -> bool:
        self._now += timedelta(seconds=max(seconds, 0.0))
        return stop.is_set()
