"""`_quorvel_arrays.pca_arrays`, the scoring road's entry into pca's stages:
the combined index and the flags of quorvel.pca, bit for bit, as arrays,
without the result record and without importing quorvel."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _quorvel_arrays
import morvain
import quorvel
from helpers import make_model
from test_pca_native import faulty_window, overflowing_reconstruction


def bits(values):
    return np.ascontiguousarray(np.asarray(values, dtype=np.float64)).view(np.int64)


def assert_bit_equal_to_pca(model, lock, data):
    phi, flags = _quorvel_arrays.pca_arrays(model, lock, data)
    record = quorvel.pca(model, lock, data)
    assert phi.dtype == np.float64 and phi.shape == (len(data),)
    assert flags.dtype == np.float64 and flags.shape == np.shape(data)
    np.testing.assert_array_equal(bits(phi), bits(record["SPE"]))
    np.testing.assert_array_equal(bits(flags), bits(record["paraState"]))
    return phi, flags


def lagged_window(lags=2, m=8):
    """A dynamic model of m points with `lags` lags, its augmented samples with
    a bias on point 1 from sample 150 on, and its lock list (point 2 locked in
    every copy)."""
    rng = np.random.default_rng(7)
    X = np.cumsum(rng.normal(size=(1200, 2)), axis=0) @ rng.normal(size=(2, m)) * 0.05
    X += 0.3 * rng.normal(size=X.shape) + 5
    record = morvain.train(X, [f"p{j}" for j in range(m)], lags=lags)
    window = X[-400:].copy()
    window[150:, 1] += 6 * X[:, 1].std()
    augmented = np.hstack([window[lags - j:len(window) - j] for j in range(lags + 1)])
    return record, [2 + copy * m for copy in range(lags + 1)], augmented


def with_missing_values():
    model, data = faulty_window(9)
    data[10, 2] = np.nan
    data[300, 4] = np.inf
    return model, [], data


CASES = {
    "normal, no lock": lambda: (make_model(6)[0], [], make_model(6)[1][:300]),
    "faulty, no lock": lambda: (*faulty_window(5)[:1], [], faulty_window(5)[1]),
    "faulty, one lock": lambda: (faulty_window(9)[0], [3], faulty_window(9)[1]),
    "faulty, two locks, m = 14": lambda: (faulty_window(14)[0], [0, 13], faulty_window(14)[1]),
    "faulty, Fortran order": lambda: (faulty_window(9)[0], [], np.asfortranarray(faulty_window(9)[1])),
    "lagged model, locked point": lagged_window,
    "missing values": with_missing_values,
    "reconstruction overflows": overflowing_reconstruction,
}


@pytest.mark.parametrize("case", CASES)
def test_bit_equal_to_pca(case):
    made = CASES[case]()
    if case == "reconstruction overflows":
        model, sample = made
        # Φ is finite, so the pass runs natively up to the reconstruction,
        # whose kernel then fails: the same exception as pca's
        with pytest.raises(RuntimeError) as ours:
            _quorvel_arrays.pca_arrays(model, [], sample)
        with pytest.raises(RuntimeError) as theirs:
            quorvel.pca(model, [], sample)
        assert str(ours.value) == str(theirs.value)
        return
    model, lock, data = made
    phi, flags = assert_bit_equal_to_pca(model, lock, data)
    if case.startswith("faulty") or case.startswith("lagged"):
        assert flags.sum() > 50
    for j in lock:
        assert not flags[:, j].any()


def test_a_long_window_in_one_call_prints_nothing(capfd):
    model, X = make_model(7, n=2000)
    data = X[:1200].copy()
    data[600:, 2] += 10 * np.array(model["Train_X_std"])[2]
    phi, flags = _quorvel_arrays.pca_arrays(model, [1], data)
    assert capfd.readouterr().out == ""
    record = quorvel.pca(model, [1], data)
    assert capfd.readouterr().out == "aaa\n"
    np.testing.assert_array_equal(bits(phi), bits(record["SPE"]))
    np.testing.assert_array_equal(flags, np.array(record["paraState"]))


def test_the_routines_stay_recon_s_own_when_quorvel_s_are_rebound(monkeypatch):
    # quorvel's namespace is the caller's to rebind; the road's entry keeps
    # the bindings quorvel's initialisation made.
    model, data = faulty_window(9)
    expected = _quorvel_arrays.pca_arrays(model, [], data)
    monkeypatch.setattr(quorvel, "Lars", lambda *a: (_ for _ in ()).throw(AssertionError("called")))
    phi, flags = _quorvel_arrays.pca_arrays(model, [], data)
    np.testing.assert_array_equal(bits(phi), bits(expected[0]))
    np.testing.assert_array_equal(flags, expected[1])


BAD_CALLS = {
    "lock out of range": lambda m, d: ((m, [99], d), IndexError),
    "lock not a number": lambda m, d: ((m, ["a"], d), TypeError),
    "limit not a number": lambda m, d: (({**m, "Kesi_99": "x"}, [], d), TypeError),
    "key missing": lambda m, d: (({k: v for k, v in m.items() if k != "featVec"}, [], d), KeyError),
    "window of the wrong width": lambda m, d: ((m, [], d[:, :-1]), ValueError),
}


@pytest.mark.parametrize("case", BAD_CALLS)
def test_fails_as_pca_fails(case):
    model, data = faulty_window(6)
    args, error = BAD_CALLS[case](model, data[:40])
    with pytest.raises(error) as ours:
        _quorvel_arrays.pca_arrays(*args)
    with pytest.raises(error) as theirs:
        quorvel.pca(*args)
    assert str(ours.value) == str(theirs.value)


@pytest.mark.parametrize("args", [(), (1, 2), (1, 2, 3, 4)])
def test_takes_exactly_three_arguments(args):
    with pytest.raises(TypeError, match=rf"takes exactly 3 arguments \({len(args)} given\)"):
        _quorvel_arrays.pca_arrays(*args)


def test_calls_leave_no_reference_behind():
    model, data = faulty_window(6)
    lock = [1]
    broken = {**model, "Kesi_99": "not a number"}
    _quorvel_arrays.pca_arrays(model, lock, data[:50])
    before = [sys.getrefcount(x) for x in (model, lock, data, broken, model["featVec"])]
    for _ in range(20):
        _quorvel_arrays.pca_arrays(model, lock, data[:50])
        with pytest.raises(TypeError):
            _quorvel_arrays.pca_arrays(broken, lock, data[:50])
    assert [sys.getrefcount(x) for x in (model, lock, data, broken, model["featVec"])] == before


def test_importing_it_imports_neither_quorvel_nor_scipy():
    code = textwrap.dedent("""
        import sys, _quorvel_arrays
        print(sorted(name for name in ("quorvel", "scipy", "scipy.stats", "pandas") if name in sys.modules))
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout.strip() == "[]"
