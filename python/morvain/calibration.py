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
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from .blocks import MIN_BLOCK_ROWS, folds
from .errors import InputError

__all__ = ["DEFAULT_BLOCKS", "LIMIT_METHODS", "Calibration", "calibrate", "check_blocks", "combined_index"]

LIMIT_METHODS = ("block-cv", "theory")

#: Contiguous blocks of the default calibration.
DEFAULT_BLOCKS = 10


@dataclass(frozen=True)
class Calibration:
    factor: float  #: Kesi_99 over its theoretical value, >= 1
    ratios: np.ndarray  #: held-out combined index over its fold's Kesi_99, in row order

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


def calibrate(A: np.ndarray, K: int, blocks: int, alpha: float, decompose, control_limits) -> Calibration:
    """The block cross-validated factor on the theoretical Kesi_99 of K components."""
    ratios = []
    for b, (fit, held) in enumerate(folds(A, blocks)):
        mean, std, eigval, eigvec = decompose(fit)
        try:
            limits = control_limits(eigval, K, fit.shape[0])
        except ValueError as exc:
            raise InputError(f"the model fitted without block {b + 1} of {blocks} has no limits: {exc}") from None
        phi = combined_index((held - mean) / std, eigval, eigvec, K, limits)
        ratios.append(phi / limits["Kesi_99"])
    ratios = np.concatenate(ratios)
    # The factor leaves a share alpha of the held-out rows above the limit;
    # a model that generalises better than its theory keeps the theory.
    factor = max(1.0, float(np.quantile(ratios, 1 - alpha)))
    return Calibration(factor, ratios)
