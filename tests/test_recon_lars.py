"""Lars: the least-angle path of a sample towards the control limit.

Checked against scikit-learn's lars_path on the same unit-scaled design,
against the NumPy reference in recon_reference.py, and by the invariants of
least-angle regression itself (equal correlations of the active variables,
a falling index, the cut exactly at the limit).
"""

import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

import recon
import recon_reference as ref

MAX_STEPS = ref.LARS_STEP_LIMIT


def latent_process(rng, n, m, k=3, noise=0.3):
    """n samples of m variables driven by k latent factors plus noise."""
    P = rng.normal(size=(k, m))
    T = rng.normal(size=(n, k)) * np.linspace(3.0, 1.0, k)
    return T @ P + noise * rng.normal(size=(n, m))


@pytest.fixture(scope="module")
def model12():
    rng = np.random.default_rng(12)
    X = latent_process(rng, 1500, 12)
    model = ref.train_model(X[:1000])
    return model, ref.index_matrices(model), ref.standardise(model, X[1000:])


def lars(mats, Y, limit=None, locked=(), max_steps=MAX_STEPS):
    limit = mats["limit"] if limit is None else limit
    return recon.Lars(mats["X_Fai"], Y, mats["D_Fai"], mats["DIAG_Fai"], max_steps, limit, list(locked))


def index_of(X_Fai, v):
    return float(np.sum((X_Fai @ v) ** 2))


def faulty_samples(model12, count=40, seed=0):
    _, mats, Z = model12
    rng = np.random.default_rng(seed)
    out = []
    for i in range(count):
        Y = Z[i].copy()
        Y[rng.choice(Z.shape[1], size=rng.integers(1, 4), replace=False)] += rng.choice([-1, 1]) * rng.uniform(3, 8)
        if index_of(mats["X_Fai"], Y) > mats["limit"]:
            out.append(Y)
    return mats, out


def test_path_agrees_with_scikit_learn_up_to_the_stop(model12):
    from sklearn.linear_model import lars_path

    mats, samples = faulty_samples(model12)
    A = mats["X_Fai"]
    norms = np.linalg.norm(A, axis=0)
    compared = 0
    for Y in samples:
        beta, phi = lars(mats, Y)
        if len(beta) < 3:
            continue
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # its path overflows past the full fit
            _, _, coefs = lars_path(A / norms, A @ Y, method="lar")
        path = coefs.T / norms
        entries = len(beta) - 1  # every row but the last is an entry point
        np.testing.assert_allclose(beta[:entries], path[:entries], rtol=1e-8, atol=1e-9)
        # The last row lies on scikit-learn's segment after the last entry, at the limit.
        segment = path[entries] - path[entries - 1]
        t = np.dot(beta[-1] - path[entries - 1], segment) / np.dot(segment, segment)
        assert 0.0 <= t <= 1.0 + 1e-9
        np.testing.assert_allclose(beta[-1], path[entries - 1] + t * segment, rtol=1e-8, atol=1e-9)
        compared += 1
    assert compared >= 20


def test_path_invariants(model12):
    mats, samples = faulty_samples(model12, seed=1)
    A = mats["X_Fai"]
    unit = A / np.linalg.norm(A, axis=0)
    for Y in samples:
        beta, phi = lars(mats, Y)
        assert beta.dtype == np.float64 and beta.shape[1] == Y.size and phi.shape == (len(beta),)
        assert np.all(beta[0] == 0)
        # phi is the index of every reconstructed sample, and it falls along the path.
        np.testing.assert_allclose(phi, [index_of(A, Y - row) for row in beta], rtol=1e-10)
        assert np.all(np.diff(phi) < 0)
        # At each entry point the active variables share the largest correlation.
        for k in range(1, len(beta) - 1):
            c = np.abs(unit.T @ (A @ (Y - beta[k])))
            active = beta[k] != 0
            np.testing.assert_allclose(c[active], c.max(), rtol=1e-9)
        # Variables only enter: each row's support contains the previous one's.
        support = beta != 0
        assert np.all(support[1:] >= support[:-1])
        # The path ends exactly on the limit, and not before.
        assert phi[-1] == pytest.approx(mats["limit"], rel=1e-9)
        assert np.all(phi[:-1] > mats["limit"])


def test_first_entry_is_the_largest_reconstruction_based_contribution(model12):
    mats, samples = faulty_samples(model12, seed=2)
    Phi = mats["Phi"]
    for Y in samples:
        beta, _ = lars(mats, Y)
        if len(beta) < 2:
            continue
        rbc = (Phi @ Y) ** 2 / np.diag(Phi)
        first = np.flatnonzero(beta[1] if len(beta) > 2 else beta[-1])
        assert list(first) == [int(np.argmax(rbc))]


def test_normal_sample_is_one_zero_row(model12):
    _, mats, Z = model12
    phis = np.einsum("ij,jk,ik->i", Z, mats["Phi"], Z)
    Y = Z[int(np.argmin(phis))]
    beta, phi = lars(mats, Y)
    assert beta.shape == (1, Y.size) and np.all(beta == 0)
    np.testing.assert_allclose(phi, [phis.min()], rtol=1e-10)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_sample_gives_the_nan_row(model12, bad):
    _, mats, Z = model12
    Y = Z[0].copy()
    Y[4] = bad
    beta, phi = lars(mats, Y)
    assert beta.shape == (1, Y.size) and np.all(np.isnan(beta))
    assert phi.shape == (1,) and np.isnan(phi[0])


def test_locked_variables_never_enter(model12):
    mats, samples = faulty_samples(model12, seed=3)
    A = mats["X_Fai"]
    locked = [0, 5, 7]
    free = [j for j in range(12) if j not in locked]
    for Y in samples:
        Y = Y.copy()
        Y[5] += 10.0  # a large fault on a locked variable: others must explain it, as far as they can
        beta, phi = lars(mats, Y, locked=locked)
        assert np.all(beta[:, locked] == 0)
        fit = np.linalg.lstsq(A[:, free], A @ Y, rcond=None)[0]
        best = index_of(A[:, free], fit) - 2 * (A @ Y) @ (A[:, free] @ fit) + index_of(A, Y)
        assert phi[-1] == pytest.approx(max(best, mats["limit"]), rel=1e-8)


def test_everything_locked_leaves_the_zero_row(model12):
    mats, samples = faulty_samples(model12)
    beta, phi = lars(mats, samples[0], locked=range(12))
    assert beta.shape == (1, 12) and np.all(beta == 0)
    assert phi[0] == pytest.approx(index_of(mats["X_Fai"], samples[0]))


def test_max_steps_bounds_the_path(model12):
    mats, samples = faulty_samples(model12, seed=4)
    Y = max(samples, key=lambda y: len(lars(mats, y)[0]))
    full, full_phi = lars(mats, Y)
    assert len(full) >= 4
    for steps in (1, 2):
        beta, phi = lars(mats, Y, max_steps=steps)
        # Cut after `steps` moves: the first steps + 1 points of the full path.
        np.testing.assert_allclose(beta, full[: steps + 1], rtol=1e-12, atol=1e-14)
        np.testing.assert_allclose(phi, full_phi[: steps + 1], rtol=1e-12)


def test_collinear_column_is_left_out_and_the_path_goes_on():
    rng = np.random.default_rng(5)
    m = 6
    A = rng.normal(size=(m, m))
    A[:, 4] = -3.0 * A[:, 1]  # variable 4 is variable 1 in other units
    Y = rng.normal(size=m) * 4
    limit = 1e-6 * index_of(A, Y)
    eye = np.eye(m)
    beta, phi = recon.Lars(A, Y, eye, eye, MAX_STEPS, limit, [])
    assert np.isfinite(beta).all()
    assert np.count_nonzero(beta[-1, [1, 4]]) == 1
    # b = A Y lies in the span of the other five columns, so the path still reaches the limit.
    assert np.count_nonzero(beta[-1]) == m - 1
    assert phi[-1] == pytest.approx(limit, rel=1e-8)


def test_zero_column_never_enters():
    rng = np.random.default_rng(6)
    m = 5
    A = rng.normal(size=(m, m))
    A[:, 2] = 0.0
    Y = rng.normal(size=m) * 3
    eye = np.eye(m)
    beta, phi = recon.Lars(A, Y, eye, eye, MAX_STEPS, 1e-9, [])
    assert np.all(beta[:, 2] == 0) and np.isfinite(beta).all()


def test_exact_tie_enters_the_lowest_position_first():
    # Two identical unit columns: the tie goes to position 1, and 3 (its copy) is left out.
    A = np.array([[1.0, 0.0, 0.0, 0.0], [0.0, 1.0, 0.0, 1.0], [0.0, 0.0, 1.0, 0.0], [0.0, 0.0, 0.0, 0.0]])
    Y = np.array([0.5, 1.0, 0.2, 2.0])  # b = (0.5, 3.0, 0.2, 0)
    eye = np.eye(4)
    beta, phi = recon.Lars(A, Y, eye, eye, MAX_STEPS, 0.01, [])
    assert beta[1, 1] != 0 and np.all(beta[:, 3] == 0)


@pytest.mark.parametrize("case", range(200))
def test_agrees_with_the_numpy_reference(case):
    rng = np.random.default_rng([7, case])
    m = int(rng.integers(2, 16))
    A = rng.normal(size=(m, m)) * rng.uniform(0.1, 10, size=m)
    Y = rng.normal(size=m) * rng.uniform(0.5, 5)
    limit = float(rng.uniform(0.01, 0.5) * index_of(A, Y))
    locked = list(rng.choice(m, size=int(rng.integers(0, m)), replace=False))
    eye = np.eye(m)
    beta, phi = recon.Lars(A, Y, eye, eye, MAX_STEPS, limit, locked)
    beta_ref, phi_ref = ref.lars_reference(A, Y, MAX_STEPS, limit, locked)
    assert beta.shape == beta_ref.shape
    np.testing.assert_allclose(beta, beta_ref, rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(phi, phi_ref, rtol=1e-8, atol=1e-12)


@st.composite
def random_problem(draw):
    """A PCA-like index (orthonormal loadings, positive weights over up to seven
    decades), a sample, a limit from 1e-12 to 2 times its index, and a lock list."""
    m = draw(st.integers(2, 9))
    seed = draw(st.integers(0, 2**32 - 1))
    rng = np.random.default_rng(seed)
    Q, _ = np.linalg.qr(rng.normal(size=(m, m)))
    weights = np.exp(rng.uniform(-8, 8, size=m))
    X_Fai = (Q * np.sqrt(weights)).T
    Y = rng.normal(size=m) * draw(st.floats(0.1, 20))
    locked = sorted(draw(st.sets(st.integers(0, m - 1), max_size=m - 1)))
    ratio = 10 ** draw(st.floats(-12, 0.3))
    return X_Fai, Y, ratio * index_of(X_Fai, Y), locked


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(random_problem())
def test_completed_path_reaches_the_limit_when_any_unlocked_set_can(problem):
    X_Fai, Y, limit, locked = problem
    m = Y.size
    eye = np.eye(m)
    beta, phi = recon.Lars(X_Fai, Y, eye, eye, MAX_STEPS, limit, locked)
    start = index_of(X_Fai, Y)
    # Rounding of an index is relative to the index the path started from.
    rounding = 1e-12 * start
    assume(abs(start - limit) > rounding)  # on the limit within rounding, either answer is right
    np.testing.assert_allclose(phi, [index_of(X_Fai, Y - row) for row in beta], rtol=1e-7, atol=rounding)
    assert np.all(beta[:, locked] == 0)
    if start <= limit:
        assert len(beta) == 1
        return
    free = [j for j in range(m) if j not in locked]
    b = X_Fai @ Y
    fit = np.linalg.lstsq(X_Fai[:, free], b, rcond=None)[0]
    best = float(np.sum((b - X_Fai[:, free] @ fit) ** 2))  # adding variables never raises the index
    if best <= limit * (1 - 1e-9):
        assert phi[-1] == pytest.approx(limit, rel=1e-8)
    else:
        assert limit * (1 - 1e-9) <= phi[-1] <= best * (1 + 1e-8) + rounding
