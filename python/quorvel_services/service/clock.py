"""Clocks for the scheduler: the wall clock, a fast simulated one for a
replay of past history and the demonstration, and a manual one that tests
step by hand.

A clock gives the plant's local time (naive datetimes, like the
historian's timestamps) and waits for a stop event at most a number of
seconds of its own time. It also tells the seconds elapsed since some fixed
moment (`elapsed`), which nobody can set: the scheduler checks the time of
day against it, so a wall clock set ahead does not move the scoring along.
"""

from __future__ import annotations

import math
import threading
import time
from datetime import datetime, timedelta
from typing import Optional

from quorvel_services import plant_time
from quorvel_services.errors import InputError

__all__ = ["ClockWatch", "span_text", "ManualClock", "SimulatedClock", "SystemClock"]


def _elapsed_s() -> float:
    # the boot time counts the time the machine was suspended, the monotonic
    # one does not; neither moves when the time of day is set
    boottime = getattr(time, "CLOCK_BOOTTIME", None)
    return time.clock_gettime(boottime) if boottime is not None else time.monotonic()


class SystemClock:
    def now(self) -> datetime:
        return datetime.now().replace(microsecond=0)

    def elapsed(self) -> float:
        return _elapsed_s()

    def wait(self, stop: threading.Event, seconds: float) -> bool:
        """Sleep until `seconds` have passed or `stop` is set; True if set."""
        return stop.wait(max(seconds, 0.0))


class SimulatedClock:
    """Plant time that starts at `start` and passes `speed` times faster than
    the wall clock while the scheduler waits (`speed` infinite: at once); it
    stands still at `end` when one is given. The clock of a replay (serve
    --replay) and of the demonstration.

    It moves only in the scheduler's waits, not while a run scores: however
    slow the scoring and however fast the clock, every period is run at its
    time as the service would have run it live, and no span falls behind the
    catch-up bound for the time a run took. Read from another thread (the
    web server's) during a wait, it shows the time passing. Its elapsed
    time is the plant time it has passed, so the scheduler's check of the
    clock (ClockWatch) always believes it; standing still at `end` reads as
    a clock that stopped, which is believed too.
    """

    def __init__(self, start: datetime, speed: float, end: Optional[datetime] = None):
        speed = float(speed)
        if not speed > 0:
            raise InputError(f"speed must be positive, got {speed!r}")
        if end is not None and end < start:
            raise InputError(f"the clock's end {plant_time.format(end)} is before its start {plant_time.format(start)}")
        self.start, self.speed, self.end = start, speed, end
        self._lock = threading.Lock()
        self._passed = 0.0  #: plant seconds passed in the waits that have ended
        self._wait = None  #: (monotonic time it began, plant seconds) of the wait in progress

    def _seconds(self) -> float:
        with self._lock:
            passed, wait = self._passed, self._wait
        if wait is not None:
            passed += self._within(*wait)
        return passed

    def _within(self, began: float, span: float) -> float:
        """The plant seconds passed of a wait of `span` that began at `began`."""
        if math.isinf(self.speed):
            return span
        return min(span, (time.monotonic() - began) * self.speed)

    def now(self) -> datetime:
        return (self.start + timedelta(seconds=self._seconds())).replace(microsecond=0)

    def elapsed(self) -> float:
        return self._seconds()

    def wait(self, stop: threading.Event, seconds: float) -> bool:
        seconds = max(seconds, 0.0)
        span = seconds
        if self.end is not None:
            span = min(span, max((self.end - self.start).total_seconds() - self._seconds(), 0.0))
            if span <= 0 < seconds:
                # standing still at the end: nothing more is scored, and the
                # service goes on serving what it has, at the wall clock's pace
                return stop.wait(seconds)
        began = time.monotonic()
        with self._lock:
            self._wait = (began, span)
        stopped = True
        try:
            real = span / self.speed
            stopped = stop.wait(real) if real > 0 else stop.is_set()
        finally:
            # a wait cut short by a stop passes the time it took
            with self._lock:
                self._passed += self._within(began, span) if stopped else span
                self._wait = None
        return stopped


class ManualClock:
    """Time that moves only when told: `wait` jumps ahead at once, so a loop
    over a simulated day takes no longer than its work. `set` sets the time
    of day alone, as someone setting a machine's clock does: the elapsed
    time goes on unchanged."""

    def __init__(self, now: datetime):
        self._now = now
        self._elapsed = 0.0

    def now(self) -> datetime:
        return self._now

    def elapsed(self) -> float:
        return self._elapsed

    def set(self, now: datetime) -> None:
        self._now = now

    def wait(self, stop: threading.Event, seconds: float) -> bool:
        seconds = max(seconds, 0.0)
        self._now += timedelta(seconds=seconds)
        self._elapsed += seconds
        return stop.is_set()


def span_text(seconds: float) -> str:
    """A length of time in the unit that reads best."""
    seconds = abs(seconds)
    for unit, size in (("years", 365.25 * 86400), ("days", 86400), ("h", 3600), ("min", 60)):
        if seconds >= 2 * size:
            return f"{seconds / size:.1f} {unit}"
    return f"{seconds:.0f} s"


class ClockWatch:
    """The time the scheduler goes by: the clock's time of day, checked
    against the time elapsed since the clock was last believed.

    A time of day that runs ahead of the elapsed time by more than
    `max_step_s` (someone set the clock ahead, a bad time server) is not
    believed: the scheduler goes by the elapsed time instead, and `doubt`
    says why, until the clock agrees again. Up to `max_step_s` ahead is
    believed (a daylight-saving change, a time server's correction), and so
    is a step back, which costs no more than waiting (the scheduler never
    scores a sample twice); a step back followed by a step forward to where
    the clock would have been is believed too. A clock without `elapsed`
    is believed as it is.
    """

    def __init__(self, clock, max_step_s: float):
        self.clock = clock
        self.max_step = timedelta(seconds=max_step_s)
        self.doubt: Optional[str] = None
        self._believed = None  #: (time of day, elapsed) when the clock was last believed
        self._furthest = None  #: the same, at the furthest time of day believed

    def now(self) -> datetime:
        wall = self.clock.now()
        elapsed = getattr(self.clock, "elapsed", None)
        if elapsed is None:
            return wall
        elapsed = float(elapsed())
        if self._believed is None:
            self._believed = self._furthest = (wall, elapsed)
        expected = self._projected(self._believed, elapsed)
        reference = max(expected, self._projected(self._furthest, elapsed))
        if wall > reference + self.max_step:
            self.doubt = (
                f"clock: the clock jumped to {plant_time.format(wall)}, {span_text((wall - expected).total_seconds())} "
                f"ahead of the {plant_time.format(expected)} that the time elapsed since it read "
                f"{plant_time.format(self._believed[0])} gives; samples are scored up to the elapsed time until "
                "the clock agrees again (or the service is restarted)"
            )
            return expected
        self.doubt = None
        self._believed = (wall, elapsed)
        if wall >= self._projected(self._furthest, elapsed):
            self._furthest = (wall, elapsed)
        return wall

    @staticmethod
    def _projected(reading, elapsed: float) -> datetime:
        wall, then = reading
        return (wall + timedelta(seconds=elapsed - then)).replace(microsecond=0)
