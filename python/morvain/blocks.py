"""Contiguous blocks of training rows, the folds of every cross-validation here.

Plant samples are serially correlated: a row held out at random has its
neighbours, nearly copies of it, in the fitted part, and the held-out error
comes out as small as the in-sample one. Holding out contiguous blocks keeps
all but the rows at a block's two edges away from the fit.
"""

from __future__ import annotations

from collections.abc import Iterator

import numpy as np

from .errors import InputError

__all__ = ["MIN_BLOCK_ROWS", "block_edges", "folds"]

#: A held-out block has at least this many rows.
MIN_BLOCK_ROWS = 10


def block_edges(n: int, blocks: int) -> np.ndarray:
    """The blocks + 1 row edges that cut n rows into blocks of near-equal size."""
    return np.linspace(0, n, blocks + 1).round().astype(int)


def folds(A: np.ndarray, blocks: int) -> Iterator[tuple[np.ndarray, np.ndarray]]:
    """(rows to fit, held-out block) for each of the contiguous blocks of A.

    ValueError when a column is constant in the rows to fit (a point that
    moved only inside one block), since such a fold cannot be standardised.
    """
    edges = block_edges(A.shape[0], blocks)
    for b, (lo, hi) in enumerate(zip(edges[:-1], edges[1:])):
        fit = np.concatenate([A[:lo], A[hi:]])
        constant = np.all(fit == fit[0], axis=0)
        if np.any(constant):
            raise InputError(
                f"column {int(np.argmax(constant))} is constant in the training rows outside block {b + 1} of "
                f"{blocks} (rows {lo} to {hi - 1}); use fewer blocks or theoretical limits (--limits theory)"
            )
        yield fit, A[lo:hi]
