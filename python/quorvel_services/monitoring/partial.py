"""Samples with some points missing: estimated under the model and scored
against a limit of their own.

The rule is morvain's (:mod:`morvain.missing`): each missing value is
replaced by its conditional mean given the sample's present values under
the model's correlation matrix (conditional mean replacement), and the
sample's combined index is held to the 99 % limit of that filled sample's
index for its pattern of missing points, times the model's held-out factor
(which training calibrated on held-out rows filled and limited the same
way). Such a sample's status is "partial"; its missing points get flag 0
and a NaN contribution, and their estimates are reported beside the frame.

A sample with more than MAX_MISSING_SHARE of its model columns missing
stays "missing". Why half: the limit keeps its false-alarm rate whatever
the share (on synthetic normal data, 1 % within binomial noise for one to
four of eight points missing, and so in tests/test_monitoring_partial.py),
so the share bounds how much of a sample may be model rather than
measurement; half is training's own bound for a row
(morvain.missing.DEFAULT_MAX_ROW_MISSING): a sample monitored is one that
training would have learnt from. Past it a sample is more estimate than
measurement, its diagnosis (which can never blame a missing point) mostly
blind. Callers that need another share pass ``max_missing``
(:func:`check_max_missing` is its one check; the service's configuration,
``run --max-missing`` and the backfill's jobs take it).
"""

from __future__ import annotations

import warnings
from collections.abc import Mapping, Sequence

import numpy as np
import pandas as pd

from quorvel_services import plant_time
from morvain.errors import MorvainError
from morvain.missing import DEFAULT_MAX_ROW_MISSING, check_missing_share, fill_standardised, pattern_limits
from quorvel_services.errors import InputError
from quorvel_services.monitoring.quality import MissingSamplesWarning

__all__ = ["ESTIMATE_PREFIX", "MAX_MISSING_SHARE", "Partial", "check_max_missing", "joined_frames", "partial_samples",
           "warn_partial", "with_estimate_columns"]

#: Samples with at most this share of the model's columns missing are estimated and scored.
MAX_MISSING_SHARE = DEFAULT_MAX_ROW_MISSING

_ALPHA = 0.01


def check_max_missing(value, what: str = "max_missing") -> float:
    """`value` as the share of a model's columns a sample may miss and still be
    scored as partial: a number in [0, 1), 0 leaving every sample with a gap
    "missing". InputError naming `what` (the option or the key) otherwise."""
    try:
        return check_missing_share(value, what)
    except MorvainError as exc:
        raise InputError(str(exc)) from None


class Partial:
    """The partial samples of a window: which rows, their filled values and limits."""

    def __init__(self, rows: np.ndarray, missing: np.ndarray, filled: np.ndarray, limits: np.ndarray):
        self.rows = rows  #: boolean, per augmented row: scored as partial
        self.missing = missing  #: boolean, rows x columns: the cells that were missing
        self.filled = filled  #: the augmented rows, partial ones filled (others as they were)
        self.limits = limits  #: per row, the partial limit (NaN for the others)


def partial_samples(record: Mapping, augmented: np.ndarray, complete: np.ndarray,
                    max_missing: float = MAX_MISSING_SHARE) -> Partial:
    """Which of the augmented rows are scored as partial, filled and limited."""
    if complete.all():  # the usual window: nothing to estimate, nothing to allocate
        return Partial(np.zeros(len(augmented), dtype=bool), np.broadcast_to(False, augmented.shape), augmented,
                       np.broadcast_to(np.nan, (len(augmented),)))
    missing = ~np.isfinite(augmented)
    share = missing.mean(axis=1) if augmented.shape[1] else np.zeros(len(augmented))
    rows = ~complete & (share <= max_missing)
    limits = np.full(len(augmented), np.nan)
    if not rows.any():
        return Partial(rows, missing, augmented, limits)
    mean = np.asarray(record["Train_X_mean"], dtype=float)
    std = np.asarray(record["Train_X_std"], dtype=float)
    lam = np.asarray(record["featValue"], dtype=float)
    P = np.asarray(record["featVec"], dtype=float)
    K = int(record["K"])
    at = np.flatnonzero(rows)
    Z = np.where(missing[at], np.nan, (augmented[at] - mean) / std)
    filled = np.array(augmented, dtype=float)
    filled[at] = mean + std * fill_standardised(Z, (P * lam) @ P.T)
    # the held-out factor training put on the theoretical limit
    theory = record.get("Kesi_99_theory")
    factor = float(record["Kesi_99"]) / float(theory) if theory else 1.0
    limits[at] = factor * pattern_limits(missing[at], lam, P, K, float(record["T2CUL_99"]),
                                         float(record["QCUL_99"]), _ALPHA)
    return Partial(rows, missing, filled, limits)


def estimates_frame(index: pd.DatetimeIndex, partial: Partial, points: Sequence[str]) -> pd.DataFrame:
    """The estimated values of the partial samples' missing points (NaN where measured)."""
    m = len(points)
    at = np.flatnonzero(partial.rows)
    values = np.where(partial.missing[at, :m], partial.filled[at, :m], np.nan)
    return pd.DataFrame(values, index=pd.DatetimeIndex(index[at], name="time"), columns=list(points))


#: The columns of the files a user reads that hold a partial sample's estimates: one per base point.
ESTIMATE_PREFIX = "estimate:"


def joined_frames(frames: Sequence[pd.DataFrame]) -> pd.DataFrame:
    """Scored frames (of one model's versions, say) as one, in time order,
    with the estimates each carries beside the whole (concat would compare
    the frames' attrs, not join them); a time two frames hold is the later
    frame's, its row and its estimates."""
    bare, estimates = [], []
    for frame in frames:
        kept = frame.attrs.get("estimates")
        if kept is not None and len(kept):
            estimates.append(kept)
        frame = frame.copy(deep=False)
        frame.attrs = {}
        bare.append(frame)
    joined = pd.concat(bare)
    joined = joined[~joined.index.duplicated(keep="last")].sort_index()
    if estimates:
        merged = pd.concat(estimates)
        joined.attrs["estimates"] = merged[~merged.index.duplicated(keep="last")].sort_index()
    return joined


def with_estimate_columns(frame: pd.DataFrame) -> pd.DataFrame:
    """A scored frame with the estimates it carries (``attrs["estimates"]``)
    as columns, for the files a user reads: "estimate:<point>" per base point
    in the model's order, after the frame's own columns, each the value the
    model put in for the point in a partial sample, NaN where the point was
    measured. A frame none of whose rows has an estimate is returned as it
    is, so the files of complete windows keep exactly their columns."""
    estimates = frame.attrs.get("estimates")
    if not isinstance(estimates, pd.DataFrame) or not len(estimates):
        return frame
    points = [str(c)[len("flag:"):] for c in frame.columns if str(c).startswith("flag:")]
    aligned = estimates.reindex(index=frame.index, columns=points).to_numpy(dtype=float)
    if not np.isfinite(aligned).any():  # the partial samples were all in a lead that was dropped
        return frame
    columns = pd.DataFrame(aligned, index=frame.index, columns=[f"{ESTIMATE_PREFIX}{p}" for p in points])
    out = pd.concat([frame, columns], axis=1)
    out.attrs = {}  # the estimates are columns now
    return out


def warn_partial(index: pd.DatetimeIndex, partial: Partial, points: Sequence[str]) -> None:
    """One warning: how many samples were scored from an estimate, and of which points."""
    at = np.flatnonzero(partial.rows)
    if not at.size:
        return
    m = len(points)
    per_point = partial.missing[at].reshape(len(at), -1, m).any(axis=1).any(axis=0)
    names = [points[j] for j in np.flatnonzero(per_point)]
    warnings.warn(
        f"{at.size} of {len(partial.rows)} samples have some points missing and are scored with those estimated "
        f"under the model (status 'partial', a limit of their own), from {plant_time.format(index[at[0]])} .. "
        f"{plant_time.format(index[at[-1]])}; "
        f"points: {', '.join(names)}",
        MissingSamplesWarning,
        stacklevel=3,
    )
