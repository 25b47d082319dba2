"""The optional filter of the combined index: an EWMA of phi over its limit.

A 99 % limit judges each sample alone, so a small persistent fault that
lifts phi by less than the limit's margin is caught only now and then. An
exponentially weighted moving average of r = phi / Kesi_99,

    z_t = lambda * r_t + (1 - lambda) * z_(t-1),

pools the recent samples (their weights fall by 1 - lambda per sample), so a
persistent shift stands out of a narrower normal band, at the price of a
delay of the order of 1 / lambda samples. ``Kesi_99`` stays the raw limit,
so a scorer that ignores the filter stays correct; the filter has its own
limit, ``filter_limit`` (on z, in units of ``Kesi_99``), and starts from
``filter_start``, the mean of r over the held-out blocks.

Its limit is calibrated the way ``Kesi_99`` is (:mod:`morvain.calibration`),
on the filtered index: the held-out ratios of the block cross-validation,
in row order (the blocks are contiguous, so their concatenation is the
training run as a monitor with a held-out model at every row would have
seen it), go through the filter from the start value, and the limit is the
upper confidence bound of the 99th percentile of the filtered values. A
filtered index is strongly autocorrelated ((2 - lambda) / lambda times the
autocorrelation time of phi itself), which the bound counts, at least at
that figure (measured within blocks of a few dozen rows it would come out
short): its effective rows are few, and its margin wide.

``lambda`` given, or "auto": chosen from the training rows by the held-out
rule of :mod:`morvain.lag_choice`'s second step, on the filtered index:
the simulated faults put on each point from each held-out block's first row
(the filter entering the block with the value the clean run left it), and
the candidate with the best mean share of faulted rows above its limit
whose held-out false-alarm rate stays at most 2 % and whose memory (the
filtered index's autocorrelation time) is at most half a block, preferring
the larger lambda (less delay) within one point of the best.

Scoring (:class:`EwmaFilter`): samples that are not scored (missing) leave
z as it is; the state after a span (z and the last tick it saw) lets the
next span go on where this one stopped.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from dataclasses import dataclass

import numpy as np

from .errors import InputError

__all__ = [
    "AUTO_LAMBDAS",
    "EwmaFilter",
    "FilterChoice",
    "check_filter",
    "choose_filter",
    "ewma",
    "model_filter",
    "warm_up_rows",
]

#: The lambdas the rule "auto" compares, from light to heavy smoothing.
AUTO_LAMBDAS = (0.5, 0.3, 0.2, 0.1, 0.05)

#: Held-out false-alarm rate a candidate may not exceed (as for the lags).
FALSE_ALARM_CAP = 0.02

# A larger lambda (listed first) is preferred within lag_choice.WITHIN of
# the best mean detection, by the same rule as the lags.

#: A span scored without the state of the one before warms the filter up on
#: the ticks before it until the start value weighs at most this much.
WARM_UP_WEIGHT = 1e-6


def check_filter(asked):
    """`asked` as (kind, lambda or "auto"), None for no filter, or InputError.

    Accepted: None, "none", "ewma:LAMBDA" (0 < LAMBDA < 1) and "ewma:auto".
    """
    if asked is None:
        return None
    if not isinstance(asked, str):
        raise InputError(f"filter must be 'ewma:LAMBDA', 'ewma:auto' or None, got {asked!r}")
    text = asked.strip().lower()
    if text == "none":
        return None
    kind, _, value = text.partition(":")
    if kind != "ewma" or not value:
        raise InputError(f"filter {asked!r} is not 'ewma:LAMBDA' (0 < LAMBDA < 1), 'ewma:auto' or 'none'")
    if value == "auto":
        return "ewma", "auto"
    try:
        lam = float(value)
    except ValueError:
        raise InputError(f"filter {asked!r}: {value!r} is not a number or 'auto'") from None
    if not 0 < lam < 1:
        raise InputError(f"filter {asked!r}: lambda must be in (0, 1); 1 would be no filter")
    return "ewma", lam


def ewma(r: np.ndarray, lam: float, start) -> np.ndarray:
    """The EWMA of r along its last axis, entering with `start` (a number or an array of r's leading shape)."""
    r = np.asarray(r, dtype=float)
    z = np.empty_like(r)
    value = np.broadcast_to(np.asarray(start, dtype=float), r.shape[:-1]).copy()
    for t in range(r.shape[-1]):
        value = lam * r[..., t] + (1 - lam) * value
        z[..., t] = value
    return z


def warm_up_rows(lam: float) -> int:
    """Ticks after which the filter's start value weighs at most WARM_UP_WEIGHT."""
    return int(math.ceil(math.log(WARM_UP_WEIGHT) / math.log(1 - lam)))


@dataclass(frozen=True)
class FilterChoice:
    keys: dict  #: the record's filter keys


def memory(lam: float, tau: float) -> float:
    """The autocorrelation time of the EWMA of an index whose own is `tau`: (2 - lambda) / lambda times it.

    For independent samples the EWMA is an AR(1) process of coefficient
    1 - lambda, whose integrated autocorrelation time is (2 - lambda) /
    lambda; an index correlated in itself keeps its correlation through it.
    """
    return tau * (2 - lam) / lam


def _calibrated(ratios, edges, lam, start, alpha, confidence):
    from .calibration import autocorrelation_time, factor_of

    z = ewma(ratios, lam, start)
    tau = autocorrelation_time(np.log(np.maximum(ratios, np.finfo(float).tiny)), edges)
    return z, factor_of(z, edges, alpha, confidence, floor=0.0, tau_floor=memory(lam, tau)), memory(lam, tau)


def choose_filter(asked, ratios, edges, factor, alpha, confidence, faults=None) -> FilterChoice:
    """The filter's record keys from the held-out ratios of the calibration.

    `ratios` are the held-out phi over their fold's theoretical Kesi_99 in
    row order, `edges` the blocks' row edges, `factor` the record's
    Kesi_99 over its theoretical value (so that r = ratios / factor is phi
    over the record's Kesi_99). `faults` (for "auto"): per block the same
    ratios under the simulated faults, (faults, points, rows) from the
    block's first row (:func:`morvain.lag_choice.held_out_scores`).
    """
    kind, lam = asked
    r = np.asarray(ratios, dtype=float) / factor
    start = float(np.mean(r))
    evidence = None
    shortest = int(np.min(np.diff(edges)))
    if lam == "auto":
        evidence = []
        for candidate in AUTO_LAMBDAS:
            z, calibration, tau = _calibrated(r, edges, candidate, start, alpha, confidence)
            limit = calibration.factor
            detected = []
            for (lo, _), block in zip(zip(edges[:-1], edges[1:]), faults):
                entering = start if lo == 0 else z[lo - 1]
                detected.append(ewma(block / factor, candidate, entering) > limit)
            by_fault = np.concatenate(detected, axis=2).mean(axis=(1, 2))
            rate = calibration.rate_above(limit)
            evidence.append({
                "lambda": candidate,
                "filter_limit": limit,
                "held_out_false_alarm_rate": rate,
                "held_out_detection": float(by_fault.mean()),
                "autocorrelation_time": tau,
                # the blocks must be long against the filter's memory, or
                # their filtered values cannot show its tail
                "candidate": rate <= FALSE_ALARM_CAP and tau <= shortest / 2,
            })
        from .lag_choice import choose_within

        chosen, best = choose_within(evidence)
        lam = chosen["lambda"]
        note = (
            f"lambda = {lam:g}: held-out detection {100 * chosen['held_out_detection']:.1f} % at "
            f"{100 * chosen['held_out_false_alarm_rate']:.1f} % false alarms"
            + (f" (best {100 * best:.1f} %)" if chosen["held_out_detection"] < best else "")
        )
    else:
        note = f"lambda = {lam:g} given"
    z, calibration, _ = _calibrated(r, edges, lam, start, alpha, confidence)
    limit = calibration.factor
    return FilterChoice({
        "filter": kind,
        "filter_lambda": float(lam),
        "filter_limit": float(limit),
        "filter_start": start,
        "filter_rule": "given" if evidence is None else "auto",
        "filter_note": note,
        "filter_evidence": evidence,
        "filter_expected_false_alarm_rate": calibration.rate_above(limit),
        "filter_basis": calibration.basis(alpha, f"EWMA (lambda {lam:g}) values of phi over Kesi_99"),
    })


# --------------------------------------------------------------------------
# Scoring


@dataclass(frozen=True)
class EwmaFilter:
    """The filter of a model record, as the monitoring road applies it."""

    lam: float
    limit: float  #: on z, in units of Kesi_99
    start: float  #: z before the first sample

    @property
    def warm_up(self) -> int:
        return warm_up_rows(self.lam)

    def key(self) -> list:
        """What a carried state must match to be this filter's."""
        return [self.lam, self.limit, self.start]

    def run(self, r: np.ndarray, scored: np.ndarray, entering: float | None = None) -> np.ndarray:
        """z at every row of r (NaN where not `scored`, which leaves z as it is), entering with `entering`."""
        return self.run_on(r, scored, entering)[0]

    def run_on(self, r: np.ndarray, scored: np.ndarray, entering: float | None = None) -> tuple:
        """(z at every row of r as :meth:`run` gives it, z after the last row)."""
        lam, keep = self.lam, 1 - self.lam
        value = self.start if entering is None else float(entering)
        out = np.full(len(r), np.nan)
        # one plain loop: the same bits whatever way the rows are cut into spans
        for t, (x, ok) in enumerate(zip(np.asarray(r, dtype=float).tolist(), np.asarray(scored).tolist())):
            if ok:
                value = lam * x + keep * value
                out[t] = value
        return out, value

    def entering(self, state, first_tick: str) -> float | None:
        """z entering a span whose first tick is `first_tick`, from the state a span before it left, or None.

        The state counts only when it is this filter's and it ended at the
        tick before `first_tick`; otherwise the span starts afresh.
        """
        if not isinstance(state, Mapping) or state.get("key") != self.key() or state.get("next") != first_tick:
            return None
        value = state.get("value")
        return float(value) if isinstance(value, (int, float)) and math.isfinite(value) else None

    def state(self, value: float, next_tick: str) -> dict:
        """The state after a span: z, and the tick that would come next."""
        return {"key": self.key(), "value": float(value), "next": next_tick}


def model_filter(record: Mapping) -> EwmaFilter | None:
    """The filter of a model record, or None for a record without one; InputError for a damaged one."""
    kind = record.get("filter")
    if kind is None:
        return None
    if kind != "ewma":
        raise InputError(f"the model record's 'filter' is {kind!r}; the only filter is 'ewma'")
    values = {}
    for key in ("filter_lambda", "filter_limit", "filter_start"):
        value = record.get(key)
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
            raise InputError(f"the model record's {key!r} must be a finite number, got {value!r}")
        values[key] = float(value)
    if not 0 < values["filter_lambda"] < 1:
        raise InputError(f"the model record's 'filter_lambda' is {values['filter_lambda']!r}; it must be in (0, 1)")
    if not values["filter_limit"] > 0:
        raise InputError(f"the model record's 'filter_limit' is {values['filter_limit']!r}; it must be positive")
    if values["filter_start"] < 0:
        raise InputError(f"the model record's 'filter_start' is {values['filter_start']!r}; it must be 0 or more")
    return EwmaFilter(values["filter_lambda"], values["filter_limit"], values["filter_start"])
