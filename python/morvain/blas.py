"""How many BLAS threads a matrix product is worth, for training and scoring.

NumPy's BLAS (OpenBLAS) runs every product on all the machine's cores. For
the products of a PCA model, m x m matrices and n x m windows with m up to a
few hundred, that is the wrong size: waking and joining the threads costs more
than the product, and on a machine whose cores are busy with other work a
threaded product waits for its slowest thread to be scheduled, so a 200 x 200
inverse that takes a millisecond on one thread can take a second on fifteen.
So each product runs on as many threads as it has work for: enough that
each thread's share outlasts the wait for a thread the system has put aside,
never more than the cores.

:func:`threads_for` is the rule, :func:`blas_threads` applies it to a block
and :func:`sized_by_data` to the whole of a function over a data matrix.

The thread count can change the last bits of a long product (OpenBLAS splits
its rows between the threads, and the rows at a split are summed by another
kernel), as it always could between machines with different numbers of
cores.  So scoring sizes only the m x m products of a model's statistics,
which are too small to be split; the window's own products keep BLAS's
threads, and their numbers stay what they were.
"""

from __future__ import annotations

import contextlib
import functools
import os
from collections.abc import Callable, Iterator

import numpy as np

__all__ = ["FLOPS_PER_THREAD", "blas_threads", "sized_by_data", "threads_for"]

#: The work worth one more thread: about 100 ms of one core's product at
#: 10 GFLOP/s. On a busy machine a thread can wait a few scheduler slices
#: (milliseconds each) before it runs, and the product waits for its slowest
#: thread, so a share must be long beside that wait. The count depends on the
#: size alone, not on the machine's load, so the same product always runs the
#: same way (and rounds the same way).
FLOPS_PER_THREAD = 1e9


def _cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def threads_for(flops: float) -> int:
    """The BLAS threads for a product of `flops` floating-point operations:
    one per FLOPS_PER_THREAD of work, at least one, at most the cores this
    process may use."""
    return max(1, min(int(flops // FLOPS_PER_THREAD), _cores()))


_controller = None


def _blas_controller():
    # Finding the loaded BLAS libraries takes milliseconds; once is enough.
    global _controller
    if _controller is None:
        from threadpoolctl import ThreadpoolController

        _controller = ThreadpoolController()
    return _controller


@contextlib.contextmanager
def blas_threads(flops: float) -> Iterator[int]:
    """Run the block with BLAS on :func:`threads_for` (`flops`) threads; the
    previous limits come back on the way out. Yields the thread count.

    The limit is the process's: two threads of one process that size their
    products at once share it, which changes their speed and no number."""
    threads = threads_for(flops)
    with _blas_controller().limit(limits=threads, user_api="blas"):
        yield threads


def sized_by_data(function: Callable) -> Callable:
    """Decorator: `function(X, ..., lags=L)` runs with BLAS threads sized by
    its largest products, those of the n x m(L + 1) data matrix X by itself
    (2 n m² for its Gram matrix, about 10 m³ for the decomposition)."""

    @functools.wraps(function)
    def sized(X, *args, **kwargs):
        with blas_threads(_data_flops(X, kwargs.get("lags"))):
            return function(X, *args, **kwargs)

    return sized


def _data_flops(X, lags) -> float:
    # Only a size: data the function will refuse (ragged, not numbers, a bad
    # lag count) counts as none, and the function gives its own error.
    try:
        shape = np.shape(X)
    except (TypeError, ValueError):
        return 0.0
    if len(shape) != 2:
        return 0.0
    copies = lags + 1 if isinstance(lags, int) and not isinstance(lags, bool) and 0 <= lags < 1000 else 1
    n, m = float(shape[0]), float(shape[1]) * copies
    return 2.0 * n * m * m + 10.0 * m**3
