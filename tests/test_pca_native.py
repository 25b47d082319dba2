"""`pca` over the project's own `recon` routines: the native pass gives what
the same routines give when called through Python, and rebinding a routine
takes effect at once."""

import sys

import numpy as np
import pytest

import quorvel
import recon
from helpers import make_model, module_entry

ROUTINES = ("Lars", "recon_fault_diagnosis_r", "recon_fault_diagnosis_r_l")


def through_python(monkeypatch, names=ROUTINES):
    """Rebinds the routines to Python wrappers of themselves."""
    for name in names:
        routine = getattr(recon, name)
        monkeypatch.setattr(quorvel, name, lambda *a, _r=routine, **k: _r(*a, **k))


def faulty_window(m, seed=1):
    model, X = make_model(m, seed=seed, n=1500)
    data = X[:600].copy()
    std = np.array(model["Train_X_std"])
    data[200:, 1] += 8 * std[1]
    data[400:, m - 2] -= 6 * std[m - 2]
    data[450:470, 0] += np.linspace(0, 20, 20) * std[0]
    return model, data


def assert_same_record(a, b):
    assert list(a) == list(b)
    assert a["paraState"] == b["paraState"]
    for key in ("sampleData", "reconData", "errorData"):
        np.testing.assert_allclose(a[key], b[key], rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(a["SPE"], b["SPE"], rtol=1e-10)
    assert all(type(v) is np.float64 for v in a["SPE"])
    assert a["R"] == pytest.approx(b["R"], rel=1e-12)


@pytest.mark.parametrize("m, lock", [(5, []), (9, [3]), (14, [0, 13])])
def test_native_pass_matches_the_routines_called_through_python(monkeypatch, m, lock):
    model, data = faulty_window(m)
    native = quorvel.pca(model, lock, data)
    flagged = np.array(native["paraState"])
    assert flagged[200:, 1].mean() > 0.9 and flagged[:200].sum() < 10
    assert all(flagged[:, j].sum() == 0 for j in lock)
    through_python(monkeypatch)
    assert_same_record(native, quorvel.pca(model, lock, data))


@pytest.mark.parametrize("rebound", [("recon_fault_diagnosis_r",), ("recon_fault_diagnosis_r_l",), ("Lars",)])
def test_one_routine_rebound(monkeypatch, rebound):
    model, data = faulty_window(9)
    expected = quorvel.pca(model, [], data)
    through_python(monkeypatch, rebound)
    assert_same_record(expected, quorvel.pca(model, [], data))


def test_rebinding_to_a_stand_in_takes_effect(monkeypatch):
    model, data = faulty_window(6)
    calls = []

    def stand_in(*args, **kwargs):
        calls.append(args[2])
        return np.zeros(6), []

    monkeypatch.setattr(quorvel, "recon_fault_diagnosis_r_l", stand_in)
    monkeypatch.setattr(quorvel, "recon_fault_diagnosis_r", stand_in)
    result = quorvel.pca(model, [], data)
    assert calls, "the stand-in was not called"
    assert not any(any(row) for row in result["paraState"])


def test_missing_value_marks_one_sample_unknown():
    model, data = faulty_window(6)
    data[10, 2] = np.nan
    result = quorvel.pca(model, [], data)
    assert result["paraState"][10] == [0.0] * 6
    assert np.isnan(result["SPE"][10]) and np.isnan(np.array(result["reconData"])[:, 10]).all()
    assert not np.isnan(np.array(result["reconData"])[:, 11]).any()


BAD_LOCKS = [([99], IndexError), (["a"], TypeError), ([1.5], TypeError)]


@pytest.mark.parametrize("lock, error", BAD_LOCKS)
def test_bad_lock_list_reported_by_the_routine(monkeypatch, lock, error):
    model, data = faulty_window(6)
    messages = []
    for route in ("native", "python"):
        if route == "python":
            through_python(monkeypatch)
        with pytest.raises(error) as excinfo:
            quorvel.pca(model, lock, data)
        assert module_entry(excinfo) == ("quorvel.pca", 174)
        messages.append(str(excinfo.value))
    assert messages[0] == messages[1] and "LockVariable" in messages[0]


@pytest.mark.parametrize("route", ["native", "python"])
def test_calls_leave_no_reference_behind(monkeypatch, route):
    if route == "python":
        through_python(monkeypatch)
    model, data = faulty_window(6)
    lock = [1]
    broken = {**model, "Kesi_99": "not a number"}
    quorvel.pca(model, lock, data[:50])
    before = [sys.getrefcount(x) for x in (model, lock, data, broken, model["featVec"])]
    for _ in range(20):
        quorvel.pca(model, lock, data[:50])
        with pytest.raises(TypeError):
            quorvel.pca(broken, lock, data[:50])
    assert [sys.getrefcount(x) for x in (model, lock, data, broken, model["featVec"])] == before


class CountingNumpy:
    """`np` as the namespace binds it, counting the attributes looked up."""

    def __init__(self):
        self.lookups = 0

    def __getattr__(self, name):
        self.lookups += 1
        return getattr(np, name)


@pytest.mark.parametrize("order", ["C", "F"])
def test_native_pass_makes_no_numpy_calls_per_sample(monkeypatch, order):
    model, data = faulty_window(9)
    counting = CountingNumpy()
    monkeypatch.setattr(quorvel, "np", counting)
    few = quorvel.pca(model, [], np.asarray(data[:50], order=order))
    per_call = counting.lookups
    counting.lookups = 0
    many = quorvel.pca(model, [], np.asarray(data, order=order))
    # The agreement loop costs a few lookups per variable, the pass none.
    assert counting.lookups == per_call
    assert few["paraState"] == many["paraState"][:50]


def overflowing_reconstruction():
    """A model and a sample whose reconstruction block overflows to infinity.

    With K = 0 and unit limits, X_Fai is featVec transposed, so the rows of
    featVec are the columns whose Gram matrix Φ holds: the two first are
    nearly parallel with squared lengths near the largest double, so Φ is
    finite, yet its symmetric part on those two variables is not, and the
    eigen-decomposition of that block cannot converge.
    """
    m = 7
    featVec = np.eye(m)
    featVec[0] = 0.0
    featVec[0, 0] = 1e154
    featVec[1] = 0.0
    featVec[1, :2] = (0.95e154, 0.3122e154)
    model = {"Train_X_mean": [0.0] * m, "Train_X_std": [1.0] * m, "featValue": [1.0] * m,
             "featVec": featVec.tolist(), "K": 0, "T2CUL_99": 1.0, "QCUL_99": 1.0, "Kesi_99": 1.0}
    sample = np.zeros((1, m))
    sample[0, :2] = (1e-150, -0.5e-150)
    return model, sample


def test_a_kernel_failure_is_the_same_exception_on_every_road(monkeypatch):
    model, sample = overflowing_reconstruction()
    failures = []
    for route in ("native", "python"):
        if route == "python":
            through_python(monkeypatch)
        with pytest.raises(RuntimeError) as excinfo:
            quorvel.pca(model, [], sample)
        failures.append((type(excinfo.value), str(excinfo.value), *module_entry(excinfo)))
    assert failures[0] == failures[1]
    assert failures[0][1].startswith("recon kernel failed: ") and failures[0][2:] == ("quorvel.pca", 189)


def test_the_window_the_native_pass_reads_cannot_be_freed_under_it(monkeypatch):
    # A rebound routine gets Y, a view of the standardised window that the
    # native pass goes on reading; NumPy would let it resize that window
    # (refcheck=False) and free the memory under the pass, were it not pinned.
    model, data = faulty_window(6)

    def resizing(Y, Phi, index):
        Y.base.resize(10**6, refcheck=False)

    monkeypatch.setattr(quorvel, "recon_fault_diagnosis_r_l", resizing)
    with pytest.raises(ValueError, match="cannot resize") as excinfo:
        quorvel.pca(model, [], data)
    assert module_entry(excinfo) == ("quorvel.pca", 189)
