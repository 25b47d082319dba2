"""BLAS threads sized to the product: the rule, the limit applied and lifted,
and a decorated function's own errors kept."""

from contextlib import nullcontext

import numpy as np
import pytest
from threadpoolctl import threadpool_info

from morvain import blas


def blas_threads_now():
    return {pool["num_threads"] for pool in threadpool_info() if pool["user_api"] == "blas"}


@pytest.mark.parametrize("flops, expected", [
    (0, 1), (2 * 200.0**3, 1), (blas.FLOPS_PER_THREAD * 0.99, 1), (blas.FLOPS_PER_THREAD * 2, 2), (1e30, "cores"),
])
def test_one_thread_per_share_of_work_up_to_the_cores(monkeypatch, flops, expected):
    monkeypatch.setattr(blas, "_cores", lambda: 8)
    assert blas.threads_for(flops) == (8 if expected == "cores" else expected)


def test_the_limit_holds_inside_the_block_and_is_lifted_after():
    before = blas_threads_now()
    with blas.blas_threads(0) as threads:
        assert threads == 1 and blas_threads_now() == {1}
    assert blas_threads_now() == before


def test_a_sized_function_gets_its_arguments_and_raises_its_own_errors():
    seen = []

    @blas.sized_by_data
    def work(X, *, lags=0):
        seen.append(blas_threads_now())
        if isinstance(X, str):
            raise ValueError("not a matrix")
        return len(X), lags

    assert work(np.zeros((10, 3)), lags=2) == (10, 2) and seen[-1] == {1}
    for bad in ("text", [[1.0, 2.0], [3.0]], np.zeros(4)):
        with pytest.raises(ValueError, match="not a matrix") if isinstance(bad, str) else nullcontext():
            work(bad, lags="auto")
