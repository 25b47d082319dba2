"""recon.reconstruction_contributions: the reconstruction-based contributions
of a whole window, against NumPy and against recon's own reconstruction, and
what it refuses."""

import numpy as np
import pytest

import recon

M, N = 5, 40
RNG = np.random.default_rng(7)
_Q, _ = np.linalg.qr(RNG.normal(size=(M, M)))
PHI = (_Q * np.exp(RNG.uniform(-1, 1, size=M))) @ _Q.T
WINDOW = RNG.normal(size=(N, M)) * 3


def numpy_contributions(Y, Phi):
    S = (Phi + Phi.T) / 2
    return (Y @ S) ** 2 / np.diag(S)


@pytest.mark.parametrize("layout", ["C", "F", "strided", "list"])
def test_agrees_with_numpy_whatever_the_layout(layout):
    Y = {"C": WINDOW, "F": np.asfortranarray(WINDOW), "strided": np.repeat(WINDOW, 2, axis=1)[:, ::2],
         "list": WINDOW.tolist()}[layout]
    before = np.array(Y, copy=True)
    answer = recon.reconstruction_contributions(Y, PHI)
    assert answer.shape == (N, M) and answer.dtype == np.float64 and answer.flags.c_contiguous
    np.testing.assert_allclose(answer, numpy_contributions(WINDOW, PHI), rtol=1e-12, atol=1e-14)
    np.testing.assert_array_equal(np.array(Y), before)


def test_each_contribution_is_what_the_reconstruction_along_its_variable_removes():
    answer = recon.reconstruction_contributions(WINDOW[:8], np.asfortranarray(PHI))
    for k, y in enumerate(WINDOW[:8]):
        for i in range(M):
            f, _ = recon.recon_fault_diagnosis_r_l(y, PHI, [i])
            assert answer[k, i] == pytest.approx(y @ PHI @ y - (y - f) @ PHI @ (y - f), rel=1e-9)


def test_only_the_symmetric_part_of_phi_counts():
    skew = RNG.normal(size=(M, M))
    np.testing.assert_allclose(recon.reconstruction_contributions(WINDOW, PHI + skew - skew.T),
                               recon.reconstruction_contributions(WINDOW, PHI), rtol=1e-10)


def test_a_sample_with_a_missing_value_gives_a_row_of_nan_and_leaves_the_others():
    Y = WINDOW.copy()
    Y[3, 1] = np.nan
    Y[9, 4] = np.inf
    answer = recon.reconstruction_contributions(Y, PHI)
    assert np.isnan(answer[[3, 9]]).all()
    keep = np.setdiff1d(np.arange(N), [3, 9])
    np.testing.assert_array_equal(answer[keep], recon.reconstruction_contributions(WINDOW[keep], PHI))


@pytest.mark.parametrize("n", [0, 1, 700])
def test_any_number_of_samples(n):
    Y = RNG.normal(size=(n, M))
    np.testing.assert_allclose(recon.reconstruction_contributions(Y, PHI), numpy_contributions(Y, PHI), rtol=1e-12,
                               atol=1e-14)


def with_value(a, position, value):
    a = np.array(a, dtype=float)
    a[position] = value
    return a


BAD = [
    ({"Y": WINDOW[0]}, ValueError, "Y must be a two-dimensional array (a matrix), got 1 dimension"),
    ({"Y": np.ones((3, 0))}, ValueError, "Y must have at least one column (one variable), got none"),
    ({"Y": [["a"] * M]}, TypeError, "Y must hold real numbers, got an array of dtype('<U1')"),
    ({"Y": [[1.0, 2.0], [3.0]]}, ValueError, "Y must be an array of numbers: setting an array element with a sequence"),
    ({"Phi": np.eye(M + 1)}, ValueError, "Phi must be 5 x 5 to match the 5 columns of Y, got 6 x 6"),
    ({"Phi": np.ones((M, M + 2))}, ValueError, "Phi must be 5 x 5 to match the 5 columns of Y, got 5 x 7"),
    ({"Phi": np.ones(M)}, ValueError, "Phi must be a two-dimensional array (a matrix), got 1 dimension"),
    ({"Phi": with_value(PHI, (1, 3), np.nan)}, ValueError, "Phi holds a non-finite value (nan) at row 1, column 3"),
    ({"Phi": with_value(PHI, (2, 2), 0.0)}, ValueError,
     "Phi[2, 2] is 0; every variable needs a positive diagonal element to be reconstructed"),
    ({"Phi": with_value(PHI, (4, 4), -1.5)}, ValueError,
     "Phi[4, 4] is -1.5; every variable needs a positive diagonal element to be reconstructed"),
    ({"Phi": PHI.astype(complex)}, TypeError, "Phi must hold real numbers, got an array of dtype('complex128')"),
    ({"Phi": None}, TypeError, "Phi must hold real numbers, got an array of dtype('O')"),
]


@pytest.mark.parametrize("change, error, message", BAD)
def test_bad_input_says_what_and_where(change, error, message):
    args = {"Y": WINDOW, "Phi": PHI, **change}
    with pytest.raises(error) as excinfo:
        recon.reconstruction_contributions(**args)
    # NumPy words a ragged list in its own way after this prefix
    assert str(excinfo.value).startswith(message)


@pytest.mark.parametrize("call, message", [
    (lambda: recon.reconstruction_contributions(WINDOW), "reconstruction_contributions() missing required argument 'Phi' (pos 2)"),
    (lambda: recon.reconstruction_contributions(WINDOW, PHI, 1), "reconstruction_contributions() takes at most 2 arguments (3 given)"),
    (lambda: recon.reconstruction_contributions(WINDOW, Psi=PHI), "reconstruction_contributions() got an unexpected keyword argument 'Psi'"),
])
def test_calls_that_do_not_fit_are_type_errors(call, message):
    with pytest.raises(TypeError) as excinfo:
        call()
    assert str(excinfo.value) == message
