"""The combined-index limit calibrated on held-out contiguous blocks.

The theoretical limits assume independent rows and the true eigenstructure.
Neither holds for a few hundred serially correlated plant samples: a model
with many components underestimates the residual variance that new data
show, and limits taken in-sample are too tight. Cross-validation measures
what new data do: the training rows are cut into B contiguous blocks, a
model with the same K is fitted without each block, and the block is scored
with it. Each held-out combined index is divided by its own fold's
theoretical ``Kesi_99``, which makes the folds comparable; the calibration
factor is the 99th percentile of these ratios, never below 1, and the
model's ``Kesi_99`` is its theoretical value times the factor.

``T2CUL_99`` and ``QCUL_99`` stay theoretical, so the combined index keeps
its standard meaning and only the threshold moves.

The margin. A 99th percentile read off a few hundred serially correlated
values rests on a handful of them: the five largest of five hundred, often
from one or two excursions. Taken as it is, the limit lets through more than
1 % of new normal samples about as often as fewer, and now and then two or
three times as many. So the factor is an upper confidence bound of that
quantile (90 % by default) rather than its estimate:

* the tail of the ratios above their 90th percentile u is taken as
  exponential (the combined index is close to a scaled chi-square, whose
  tail is exponential to first order), so the quantile is
  u + beta * ln(p_u / alpha), beta the mean excess over u and p_u the share
  above u: an estimate from the largest tenth of the values, not the
  largest hundredth;
* the excesses are not independent: each counts for 1 / tau of one, tau the
  integrated autocorrelation time of the log ratios within the held-out
  blocks (1 + 2 * the sum of the autocorrelations up to the first that is
  not positive), and beta's upper bound is that of the mean of k / tau
  exponential values, 2 k_eff beta / chi2_(1 - confidence)(2 k_eff).

The record keeps the plain percentile, tau and the bound beside the factor.
``confidence=None`` gives the plain percentile (what records trained before
the margin hold).
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from .blocks import MIN_BLOCK_ROWS, folds
from .errors import InputError

__all__ = [
    "DEFAULT_BLOCKS",
    "DEFAULT_CONFIDENCE",
    "LIMIT_METHODS",
    "Calibration",
    "autocorrelation_time",
    "calibrate",
    "check_blocks",
    "check_confidence",
    "combined_index",
    "held_out_ratios",
]

LIMIT_METHODS = ("block-cv", "theory")

#: Contiguous blocks of the default calibration.
DEFAULT_BLOCKS = 10

#: Confidence of the upper bound that the calibrated factor is.
DEFAULT_CONFIDENCE = 0.9

#: Share of the held-out ratios whose tail the bound is fitted to.
TAIL_SHARE = 0.10


@dataclass(frozen=True)
class Calibration:
    factor: float  #: Kesi_99 over its theoretical value, >= 1
    ratios: np.ndarray  #: held-out combined index over its fold's Kesi_99, in row order
    quantile: float = float("nan")  #: the plain (1 - alpha) quantile of the ratios
    confidence: float | None = None  #: of the upper bound the factor is; None: the plain quantile
    tau: float = 1.0  #: integrated autocorrelation time of the log ratios within blocks
    excesses: int = 0  #: ratios above the tail threshold

    @property
    def effective_rows(self) -> float:
        return len(self.ratios) / self.tau

    def basis(self, alpha: float, what: str = "combined indices") -> str:
        """How the factor was made, in words, for the record; `what` names the held-out values."""
        level = f"{100 * (1 - alpha):g}th percentile"
        if self.confidence is None:
            return f"the {level} of {len(self.ratios)} held-out {what}"
        return (
            f"upper {100 * self.confidence:g} % confidence bound of the {level} of {len(self.ratios)} held-out "
            f"{what} (plain percentile {self.quantile:.4g}): exponential tail above their "
            f"{100 * (1 - TAIL_SHARE):g}th percentile, {self.excesses} excesses counted as "
            f"{self.excesses / self.tau:.1f} (autocorrelation time {self.tau:.2f} rows)"
        )

    def rate_above(self, factor: float) -> float:
        """Share of held-out rows above `factor` times their fold's limit."""
        return float(np.mean(self.ratios > factor))


def check_blocks(blocks, n: int, m: int, min_fit_rows: int) -> int:
    """`blocks` as an int, or ValueError when n rows cannot be cut into them."""
    if isinstance(blocks, bool) or not isinstance(blocks, (int, np.integer)):
        raise InputError(f"blocks must be an integer, got {blocks!r}")
    blocks = int(blocks)
    if blocks < 2:
        raise InputError(f"blocks = {blocks} is out of range: block cross-validation needs at least 2 blocks")
    remedy = "fewer blocks, more rows, or theoretical limits (--limits theory)"
    if n < blocks * MIN_BLOCK_ROWS:
        raise InputError(
            f"{n} training rows are too few for limits calibrated on {blocks} blocks: each block needs at "
            f"least {MIN_BLOCK_ROWS} rows, so at least {blocks * MIN_BLOCK_ROWS} rows; use {remedy}"
        )
    largest = int(np.max(np.diff(np.linspace(0, n, blocks + 1).round())))
    if n - largest < min_fit_rows:
        raise InputError(
            f"{n} training rows are too few for limits calibrated on {blocks} blocks: without a block of "
            f"{largest} rows {n - largest} remain to fit {m} columns, and fitting needs at least "
            f"{min_fit_rows}; use {remedy}"
        )
    return blocks


def combined_index(Z: np.ndarray, eigval: np.ndarray, eigvec: np.ndarray, K: int, limits) -> np.ndarray:
    """phi = T2 / T2CUL_99 + SPE / QCUL_99 of standardised rows Z."""
    scores = Z @ eigvec
    t2 = np.sum(scores[:, :K] ** 2 / eigval[:K], axis=1)
    spe = np.sum(scores[:, K:] ** 2, axis=1)
    return t2 / limits["T2CUL_99"] + spe / limits["QCUL_99"]


def check_confidence(confidence) -> float | None:
    """`confidence` as a float in [0.5, 1), None as it is, or ValueError."""
    if confidence is None:
        return None
    if isinstance(confidence, bool) or not isinstance(confidence, (int, float, np.integer, np.floating)):
        raise InputError(f"confidence must be a number in [0.5, 1) or None, got {confidence!r}")
    if not 0.5 <= float(confidence) < 1:
        raise InputError(f"confidence = {confidence!r} is out of range: it must be in [0.5, 1)")
    return float(confidence)


def calibrate(
    A: np.ndarray,
    K: int,
    blocks: int,
    alpha: float,
    decompose,
    control_limits,
    confidence: float | None = DEFAULT_CONFIDENCE,
) -> Calibration:
    """The block cross-validated factor on the theoretical Kesi_99 of K components."""
    ratios, edges = [], [0]
    for b, (fit, held) in enumerate(folds(A, blocks)):
        mean, std, eigval, eigvec = decompose(fit)
        try:
            limits = control_limits(eigval, K, fit.shape[0])
        except ValueError as exc:
            raise InputError(f"the model fitted without block {b + 1} of {blocks} has no limits: {exc}") from None
        ratios.append(held_out_ratios((held - mean) / std, eigval, eigvec, K, limits, alpha))
        edges.append(edges[-1] + held.shape[0])
    ratios = np.concatenate(ratios)
    return factor_of(ratios, edges, alpha, confidence)


def held_out_ratios(Z, eigval, eigvec, K, limits, alpha) -> np.ndarray:
    """Each standardised held-out row's combined index over its fold's limit:
    ``Kesi_99``, or for a row with gaps the limit of its pattern of gaps."""
    if np.isnan(Z).any():
        return _gapped_ratios(Z, eigval, eigvec, K, limits, alpha)
    return combined_index(Z, eigval, eigvec, K, limits) / limits["Kesi_99"]


def _gapped_ratios(Z, eigval, eigvec, K, limits, alpha) -> np.ndarray:
    """Held-out rows with gaps as monitoring scores them: each gap filled by its
    conditional mean under the fold's model, the combined index over the
    limit of the row's pattern of gaps (complete rows over ``Kesi_99``)."""
    from .missing import fill_standardised, pattern_limits

    missing = np.isnan(Z)
    filled = fill_standardised(Z, (eigvec * eigval) @ eigvec.T)
    own = pattern_limits(missing, eigval, eigvec, K, limits["T2CUL_99"], limits["QCUL_99"], alpha)
    own = np.where(np.isnan(own), limits["Kesi_99"], own)
    return combined_index(filled, eigval, eigvec, K, limits) / own


def factor_of(
    ratios: np.ndarray, edges, alpha: float, confidence: float | None, floor: float = 1.0, tau_floor: float = 1.0
) -> Calibration:
    """The calibration of held-out `ratios` whose blocks start and end at `edges`.

    The factor is never below `floor`: 1 for the combined index, whose
    theory a model that generalises better keeps; 0 for a filtered index,
    whose limit lies below the raw one (see :mod:`morvain.filtering`).
    The autocorrelation time is taken as at least `tau_floor`: a filter's
    memory can outlast what the blocks let it be measured over.
    """
    quantile = float(np.quantile(ratios, 1 - alpha))
    tau = max(autocorrelation_time(np.log(np.maximum(ratios, np.finfo(float).tiny)), edges), tau_floor)
    if confidence is None:
        # A model that generalises better than its theory keeps the theory.
        return Calibration(max(floor, quantile), ratios, quantile, None, tau)
    from scipy.stats import chi2

    u = float(np.quantile(ratios, 1 - TAIL_SHARE))
    excess = ratios[ratios > u] - u
    k = excess.size
    if k == 0:  # no spread above the threshold: nothing to extrapolate
        return Calibration(max(floor, u), ratios, quantile, confidence, tau, 0)
    k_eff = max(k / tau, 1.0)
    beta = float(np.mean(excess)) * 2 * k_eff / float(chi2.ppf(1 - confidence, 2 * k_eff))
    bound = u + beta * max(0.0, math.log(k / ratios.size / alpha))
    return Calibration(max(floor, bound), ratios, quantile, confidence, tau, k)


def autocorrelation_time(x: np.ndarray, edges) -> float:
    """1 + 2 * the sum of the autocorrelations of x up to the first that is not positive.

    The autocorrelations are pooled over the segments of x between `edges`
    (the held-out blocks: a block's neighbour in the list is no neighbour in
    time), each about its own mean, up to half the shortest segment.
    """
    segments = [x[lo:hi] - x[lo:hi].mean() for lo, hi in zip(edges[:-1], edges[1:])]
    longest_lag = max(1, min(len(s) for s in segments) // 2)
    sums = np.zeros(longest_lag + 1)
    counts = np.zeros(longest_lag + 1)
    for s in segments:
        for lag in range(min(longest_lag + 1, len(s))):
            sums[lag] += float(np.dot(s[: len(s) - lag], s[lag:]))
            counts[lag] += len(s) - lag
    if not sums[0] > 0:
        return 1.0
    rho = (sums / np.maximum(counts, 1)) / (sums[0] / counts[0])
    tau = 1.0
    for lag in range(1, longest_lag + 1):
        if not rho[lag] > 0:
            break
        tau += 2 * float(rho[lag])
    return tau
