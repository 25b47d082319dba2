"""A small synthetic plant for the demonstration: ten points driven by three
hidden process variables, with faults that can be switched on.

The plant is a reactor with its feed, product, cooling and steam lines. Three
latent variables move it:

- ``throughput``: how hard the unit is pushed (feed and product flows,
  level, pressure, a little temperature);
- ``reaction``: the heat of reaction (reactor and outlet temperatures,
  cooling water flow and return temperature, the analyser);
- ``utility``: the state of the steam and cooling utilities (header
  pressure, return temperature, product flow, level).

Each latent variable is a first-order autoregressive process of unit
variance with its own time constant, so the plant wanders slowly the way a
real one does, instead of jumping from sample to sample. Every point is a
mean plus a fixed mix of the latent variables plus its own measurement
noise, in the engineering unit of its tag type (FI in m³/h or t/h, TI in
°C, PI in barg, LI in %, AI in mol %).

The random numbers come from NumPy's generator seeded with the pair (seed,
start time in whole seconds): one seed gives the same day every time, and
different days of one seed are different days.

Faults are applied on top of the normal data, so a faulty day and its
fault-free twin of the same seed differ exactly by the faults:

- :class:`Bias`: from its start on, the point reads `size` normal standard
  deviations too high (a sensor offset after a maintenance mistake);
- :class:`Drift`: from its start on, the point's error grows by `rate`
  normal standard deviations per hour (a fouling or ageing transmitter).
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from datetime import datetime, timedelta
from typing import Sequence, Union

import numpy as np

from quorvel_services.errors import InputError
from quorvel_services import plant_time

__all__ = [
    "DEFAULT_FAULTS",
    "POINTS",
    "UNITS",
    "Bias",
    "Drift",
    "PlantDay",
    "normal_sigma",
    "simulate",
]

TIME_FORMAT = plant_time.FORMAT

#: Time constants of the latent variables, in minutes.
LATENT_TAU_MIN = {"throughput": 20.0, "reaction": 12.0, "utility": 8.0}
_LATENTS = tuple(LATENT_TAU_MIN)

# point: (mean, loading on throughput, reaction, utility, noise sd, unit)
_TAGS = {
    "DCS1:FI1001.PV": (120.0, 8.0, 0.0, 0.0, 0.6, "m³/h"),
    "DCS1:FI1002.PV": (95.0, 6.5, 0.0, 1.8, 0.5, "m³/h"),
    "DCS1:TI1003.PV": (182.0, 1.5, 3.0, 0.0, 0.3, "°C"),
    "DCS1:TI1004.PV": (148.0, 1.0, 2.4, -1.2, 0.3, "°C"),
    "DCS1:PI1005.PV": (12.4, 0.35, 0.0, 0.25, 0.03, "barg"),
    "DCS1:LI1006.PV": (55.0, 3.0, 0.0, -2.5, 0.8, "%"),
    "DCS1:AI1007.PV": (2.1, 0.0, 0.08, -0.06, 0.015, "mol %"),
    "DCS1:FI1008.PNT": (310.0, 9.0, 12.0, 0.0, 2.0, "t/h"),
    "DCS1:TI1009.PNT": (41.0, 0.0, 1.2, 1.0, 0.2, "°C"),
    "DCS1:PI1010.PNT": (4.2, -0.05, 0.0, 0.15, 0.02, "barg"),
}

#: The ten points, in the order of the demonstration request.
POINTS = tuple(_TAGS)

#: Engineering unit of each point.
UNITS = {name: spec[5] for name, spec in _TAGS.items()}

_MEAN = np.array([spec[0] for spec in _TAGS.values()])
_LOADING = np.array([spec[1:4] for spec in _TAGS.values()])  # m x 3
_NOISE = np.array([spec[4] for spec in _TAGS.values()])

Timestamp = Union[str, datetime]


def _time(when: Timestamp) -> datetime:
    return plant_time.parse(when) if isinstance(when, str) else when


def _check_point(point: str) -> None:
    if point not in _TAGS:
        raise InputError(f"{point!r} is not a point of the demo plant (points: {', '.join(POINTS)})")


def normal_sigma(point: str) -> float:
    """Standard deviation of `point` in normal operation, in its unit.

    Exact, not estimated: the latent variables have unit variance and are
    independent of each other and of the noise.
    """
    _check_point(point)
    j = POINTS.index(point)
    return math.sqrt(float(np.sum(_LOADING[j] ** 2)) + float(_NOISE[j]) ** 2)


@dataclass(frozen=True)
class Bias:
    """`point` reads `size` normal standard deviations high from `start` on."""

    point: str
    start: Timestamp
    size: float

    @property
    def start_time(self) -> datetime:
        return _time(self.start)

    def offset(self, times: Sequence[datetime]) -> np.ndarray:
        start = self.start_time
        return np.array([self.size if t >= start else 0.0 for t in times]) * normal_sigma(self.point)

    def describe(self) -> str:
        return f"bias of {self.size:+g} sigma on {self.point} from {self.start_time:{TIME_FORMAT}}"


@dataclass(frozen=True)
class Drift:
    """`point`'s error grows by `rate` normal standard deviations per hour
    from `start` on."""

    point: str
    start: Timestamp
    rate: float

    @property
    def start_time(self) -> datetime:
        return _time(self.start)

    def offset(self, times: Sequence[datetime]) -> np.ndarray:
        start = self.start_time
        hours = np.array([max((t - start) / timedelta(hours=1), 0.0) for t in times])
        return self.rate * hours * normal_sigma(self.point)

    def describe(self) -> str:
        return f"drift of {self.rate:+g} sigma per hour on {self.point} from {self.start_time:{TIME_FORMAT}}"


#: The faults of the demonstration day 2020-06-11 08:43:34 .. 2020-06-12 08:43:34:
#: the reactor thermometer jumps at 20:43:34, and the steam header
#: transmitter starts drifting at 02:43:34 the next morning.
DEFAULT_FAULTS = (
    Bias("DCS1:TI1003.PV", "2020-06-11 20:43:34", 3.0),
    Drift("DCS1:PI1010.PNT", "2020-06-12 02:43:34", 0.5),
)


@dataclass(frozen=True)
class PlantDay:
    """Simulated samples: ``values[i, j]`` is point ``POINTS[j]`` at ``times[i]``."""

    times: list
    values: np.ndarray

    def columns(self) -> dict:
        """The wide form the historian store loads: {point: list of values}."""
        return {name: self.values[:, j].tolist() for j, name in enumerate(POINTS)}


def simulate(
    start: Timestamp,
    end: Timestamp,
    period_s: int = 60,
    seed: int = 2020,
    faults: Sequence[Union[Bias, Drift]] = (),
) -> PlantDay:
    """Samples of the ten points every `period_s` seconds, `start` to `end`
    inclusive, with `faults` applied.

    Raises ValueError for an empty window, a period that is not a positive
    whole number of seconds, or a fault on a point the plant does not have.
    """
    start, end = _time(start), _time(end)
    if isinstance(period_s, bool) or not isinstance(period_s, int) or period_s <= 0:
        raise InputError(f"period_s must be a positive whole number of seconds, got {period_s!r}")
    if end < start:
        raise InputError(f"the window ends ({end:{TIME_FORMAT}}) before it starts ({start:{TIME_FORMAT}})")
    for fault in faults:
        _check_point(fault.point)
    n = int((end - start).total_seconds()) // period_s + 1
    times = [start + timedelta(seconds=k * period_s) for k in range(n)]

    start_s = int((start - datetime(1970, 1, 1)).total_seconds())
    rng = np.random.default_rng([seed, start_s])
    latent = np.empty((n, len(_LATENTS)))
    for c, name in enumerate(_LATENTS):
        phi = math.exp(-period_s / 60.0 / LATENT_TAU_MIN[name])
        shocks = rng.standard_normal(n) * math.sqrt(1.0 - phi * phi)
        state = rng.standard_normal()  # the stationary distribution: no warm-up needed
        for k in range(n):
            if k:
                state = phi * state + shocks[k]
            latent[k, c] = state
    noise = rng.standard_normal((n, len(POINTS))) * _NOISE
    values = _MEAN + latent @ _LOADING.T + noise

    for fault in faults:
        values[:, POINTS.index(fault.point)] += fault.offset(times)
    return PlantDay(times, values)
