"""Contiguous blocks of training rows, the folds of every cross-validation here.

Plant samples are serially correlated: a row held out at random has its
neighbours, nearly copies of it, in the fitted part, and the held-out error
comes out as small as the in-sample one. Holding out contiguous blocks keeps
all but the rows at a block's two edges away from the fit.
"""

from __future__ import annotations

from collections.abc import Iterator

import numpy as np

__all__ = ["MIN_BLOCK_ROWS", "block_edges", "folds"]

#: A held-out block has at least this many rows.
MIN_BLOCK_ROWS = 10


def block_edges(n: int, blocks: int) -> np.ndarray:
    """The blocks + 1 row edges that cut n rows into blocks of near-equal size."""
    return np.linspace(0, n, blocks + 1).round().astype(int)


def folds(A: np.ndarray, blocks: int) -> Iterator[tuple[np.ndarray, np.ndarray]]:
    """(rows to fit, held-out block) for each of the contiguous blocks of A."""
    edges = block_edges(A.shape[0], blocks)
    for lo, hi in zip(edges[:-1], edges[1:]):
        yield np.concatenate([A[:lo], A[hi:]]), A[lo:hi]
