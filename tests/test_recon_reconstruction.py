"""recon_fault_diagnosis_r and recon_fault_diagnosis_r_l: reconstruction along
a set of variables and the search for the smallest set that reaches the limit.

The search is checked against a brute-force enumeration of every subset (and
against the NumPy reference beyond the exhaustive budget), the reconstruction
against least squares computed independently.
"""

import itertools
import math

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import recon
import recon_reference as ref

SLACK = 1 + 1e-9


def pca_like(rng, m, spread=3.0):
    """A symmetric positive definite index matrix Φ = Q diag(w) Qᵀ and its factor."""
    Q, _ = np.linalg.qr(rng.normal(size=(m, m)))
    w = np.exp(rng.uniform(-spread, spread, size=m))
    return (Q * w) @ Q.T


def index(M, v):
    return float(v @ M @ v)


def brute_force(Y, M, limit, cand):
    """Every non-empty subset by size; the smallest size that reaches the limit, best φ, lexicographic ties."""
    for s in range(1, len(cand) + 1):
        scored = [(ref.reconstructed_index(Y, M, S), S) for S in itertools.combinations(sorted(cand), s)]
        ok = [t for t in scored if t[0] <= limit * SLACK]
        if ok:
            return min(ok, key=lambda t: t[0])[1]
    return None


def diagnose_r(Y, M, limit, cand, **kw):
    pairs = [(np.int64(p), np.float64(0.5)) for p in cand]
    return recon.recon_fault_diagnosis_r(Y, M, limit, pairs, {"QCUL_99": 1.0}, True, np.eye(Y.size), **kw)


# --------------------------------------------------------------------------
# recon_fault_diagnosis_r_l


def test_reconstruction_along_positions_is_least_squares():
    rng = np.random.default_rng(0)
    m = 8
    Phi = pca_like(rng, m)
    L = np.linalg.cholesky(Phi)
    Y = rng.normal(size=m) * 3
    f, S = recon.recon_fault_diagnosis_r_l(Y, Phi, [5, 1, 5, np.int32(3)])
    assert f.dtype == np.float64 and f.shape == (m,)
    assert S.dtype == np.int64 and list(S) == [1, 3, 5]
    # Independent: minimise |Lᵀ(Y − f)|² over f supported on S.
    fit = np.linalg.lstsq(L.T[:, S], L.T @ Y, rcond=None)[0]
    np.testing.assert_allclose(f[S], fit, rtol=1e-10)
    assert np.all(f[[0, 2, 4, 6, 7]] == 0)


def test_empty_index_gives_zero_fault():
    rng = np.random.default_rng(1)
    Phi = pca_like(rng, 5)
    f, S = recon.recon_fault_diagnosis_r_l(rng.normal(size=5), Phi, [])
    assert np.all(f == 0) and f.shape == (5,) and S.shape == (0,) and S.dtype == np.int64


def test_singular_block_gives_the_minimum_norm_solution():
    rng = np.random.default_rng(2)
    m = 6
    B = rng.normal(size=(m, m))
    B[:, 3] = B[:, 0]  # variables 0 and 3 act alike on the index
    Phi = B.T @ B
    Y = rng.normal(size=m)
    f, S = recon.recon_fault_diagnosis_r_l(Y, Phi, [0, 3, 4])
    expected = np.linalg.pinv(Phi[np.ix_(S, S)]) @ (Phi @ Y)[S]
    np.testing.assert_allclose(f[S], expected, rtol=1e-8, atol=1e-10)
    assert f[0] == pytest.approx(f[3], rel=1e-8)  # the minimum-norm split of an indistinguishable pair


# --------------------------------------------------------------------------
# recon_fault_diagnosis_r


def search_case(case):
    """A random search problem: (Y, Phi, limit, candidates)."""
    rng = np.random.default_rng([3, case])
    m = int(rng.integers(3, 10))
    Phi = pca_like(rng, m)
    Y = rng.normal(size=m) * 3
    cand = sorted(rng.choice(m, size=int(rng.integers(1, m + 1)), replace=False))
    limit = float(rng.uniform(0.05, 0.9) * index(Phi, Y))
    return Y, Phi, limit, cand


SEARCH_CASES = range(150)


@pytest.mark.parametrize("case", SEARCH_CASES)
def test_search_matches_brute_force(case):
    Y, Phi, limit, cand = search_case(case)
    f, S = diagnose_r(Y, Phi, limit, cand)
    expected = brute_force(Y, Phi, limit, cand)
    if expected is None:
        assert (f, S) == ([], [])
        return
    assert tuple(S) == expected
    np.testing.assert_allclose(f, ref.reconstruct_along_reference(Y, Phi, expected)[0], rtol=1e-8, atol=1e-10)
    assert index(Phi, Y - f) <= limit * SLACK


def test_most_search_cases_have_an_answer():
    # The table above tests the search, not only its refusals.
    assert sum(brute_force(*search_case(case)) is not None for case in SEARCH_CASES) >= 80


@pytest.mark.parametrize("seed, faulty", [(21, 2), (22, 3), (23, 3), (24, 4), (25, 4), (26, 5), (27, 5), (28, 6)])
def test_pruned_search_gives_the_full_enumerations_answer(seed, faulty):
    # 12 candidates: every size lies within the budget, and answers of two to
    # six variables make the branch bounds prune at several depths.
    rng = np.random.default_rng(seed)
    m = 12
    Phi = pca_like(rng, m, spread=1.5)
    Y = rng.normal(size=m)
    Y[rng.choice(m, size=faulty, replace=False)] += rng.choice([-1, 1], size=faulty) * rng.uniform(4, 8, size=faulty)
    cand = list(range(m))
    sizes = [min(ref.reconstructed_index(Y, Phi, S) for S in itertools.combinations(cand, s)) for s in (faulty - 1, faulty)]
    limit = float(np.sqrt(sizes[0] * sizes[1])) if faulty > 1 else 1.5 * sizes[1]  # just out of reach of one fewer
    f, S = diagnose_r(Y, Phi, limit, cand)
    expected = brute_force(Y, Phi, limit, cand)
    assert expected is not None and tuple(S) == expected and len(S) == faulty
    np.testing.assert_allclose(f, ref.reconstruct_along_reference(Y, Phi, expected)[0], rtol=1e-8, atol=1e-10)


def test_exact_tie_of_larger_sets_goes_to_the_first_in_lexicographic_order():
    # Variables 2 and 7 are exact twins, so each set holding one has a twin
    # holding the other with the very same index; pruning must keep the first.
    rng = np.random.default_rng(11)
    m = 9
    B = rng.normal(size=(m, m))
    B[:, 7] = B[:, 2]
    Phi = B.T @ B
    Y = 0.3 * rng.normal(size=m)
    Y[[0, 2, 5]] += [4.0, 6.0, -5.0]
    cand = list(range(m))
    triples = {S: ref.reconstructed_index(Y, Phi, S) for S in itertools.combinations(cand, 3)}
    best = min(triples, key=triples.get)
    pairs = min(ref.reconstructed_index(Y, Phi, S) for S in itertools.combinations(cand, 2))
    limit = triples[best] * 1.0001
    assert pairs > limit and (2 in best or 7 in best)
    twin = tuple(sorted(7 if j == 2 else 2 if j == 7 else j for j in best))
    assert triples[twin] == pytest.approx(triples[best], rel=1e-12)
    f, S = diagnose_r(Y, Phi, limit, cand[::-1])
    assert tuple(S) == min(best, twin)


def test_duplicates_and_bare_positions_count_once():
    rng = np.random.default_rng(4)
    Phi = pca_like(rng, 6)
    Y = rng.normal(size=6) * 3
    limit = 0.2 * index(Phi, Y)
    pairs = recon.recon_fault_diagnosis_r(Y, Phi, limit, [(2, 1.0), (4, 0.1), (2, 9.0), (0, 0.0)], {}, True, None)
    bare = recon.recon_fault_diagnosis_r(Y, Phi, limit, [2, 4, 0], {}, True, None)
    np.testing.assert_array_equal(pairs[0], bare[0])
    np.testing.assert_array_equal(pairs[1], bare[1])


def test_exact_tie_goes_to_the_first_set_in_lexicographic_order():
    rng = np.random.default_rng(10)
    m = 5
    B = rng.normal(size=(m, m))
    B[:, 3] = B[:, 1]  # variables 1 and 3 are indistinguishable: every set with one has a twin with the other
    Phi = B.T @ B
    Y = rng.normal(size=m)
    Y[1] += 4.0
    cand = [0, 1, 2, 3, 4]
    singles = {j: ref.reconstructed_index(Y, Phi, [j]) for j in cand}
    assert singles[1] == pytest.approx(singles[3], rel=1e-12)
    limit = singles[1] * 1.0001
    assert all(singles[j] > limit for j in (0, 2, 4))
    f, S = diagnose_r(Y, Phi, limit, [3, 1, 4, 0, 2])
    assert list(S) == [1]


def test_no_set_reaching_the_limit_answers_empty_lists():
    rng = np.random.default_rng(5)
    Phi = pca_like(rng, 6)
    Y = rng.normal(size=6) * 3
    cand = [1, 2]
    limit = 0.5 * ref.reconstructed_index(Y, Phi, cand)  # even both together stay above it
    res = diagnose_r(Y, Phi, limit, cand)
    assert type(res[0]) is list and res[0] == [] and res[1] == []
    assert diagnose_r(Y, Phi, limit, []) == ([], [])


def test_beyond_the_budget_greedy_selection_takes_over():
    rng = np.random.default_rng(6)
    m = 40  # C(40,1) + C(40,2) = 820, + C(40,3) = 10700 > 10000: sizes >= 3 go greedy
    Phi = pca_like(rng, m, spread=1.0)
    Y = rng.normal(size=m)
    Y[[3, 17, 29, 33]] += [6.0, -5.0, 4.0, 7.0]
    cand = list(range(m))
    singles = min(ref.reconstructed_index(Y, Phi, [j]) for j in cand)
    pairs = min(ref.reconstructed_index(Y, Phi, S) for S in itertools.combinations(cand, 2))
    limit = 0.3 * pairs  # out of reach for one and two variables
    assert limit < singles
    f, S = diagnose_r(Y, Phi, limit, cand)
    f_ref, S_ref = ref.smallest_reconstruction_reference(Y, Phi, limit, cand)
    assert list(S) == list(S_ref) and len(S) >= 3
    np.testing.assert_allclose(f, f_ref, rtol=1e-8, atol=1e-10)
    assert index(Phi, Y - f) <= limit * SLACK


def test_within_the_budget_the_search_stays_exhaustive():
    # 15 candidates: sizes 1..6 number 9948 sets, so size 6 is still exhaustive.
    assert sum(math.comb(15, s) for s in range(1, 7)) <= 10000 < sum(math.comb(15, s) for s in range(1, 8))
    rng = np.random.default_rng(7)
    m = 15
    Phi = pca_like(rng, m)
    Y = rng.normal(size=m)
    Y[[1, 6, 11]] += [5.0, -6.0, 4.0]
    cand = list(range(m))
    limit = 0.5 * min(ref.reconstructed_index(Y, Phi, S) for S in itertools.combinations(cand, 2))
    f, S = diagnose_r(Y, Phi, limit, cand)
    expected = None
    for s in range(3, 6):
        scored = [(ref.reconstructed_index(Y, Phi, T), T) for T in itertools.combinations(cand, s)]
        ok = [t for t in scored if t[0] <= limit * SLACK]
        if ok:
            expected = min(ok, key=lambda t: t[0])[1]
            break
    assert expected is not None and tuple(S) == expected


def test_spe_index_when_not_combined():
    rng = np.random.default_rng(8)
    m = 7
    Phi = pca_like(rng, m)
    SPE = pca_like(rng, m)
    Y = rng.normal(size=m) * 3
    cand = list(range(m))
    q = 0.3 * index(SPE, Y)
    model = {"QCUL_99": q, "Kesi_99": "not read"}
    f, S = recon.recon_fault_diagnosis_r(Y, Phi, 1e300, [(p, 0.0) for p in cand], model, False, SPE, rbc=None)
    assert tuple(S) == brute_force(Y, SPE, q, cand)
    np.testing.assert_allclose(f, ref.reconstruct_along_reference(Y, SPE, S)[0], rtol=1e-8, atol=1e-10)


def test_keywords_and_rbc_are_accepted_and_rbc_is_not_read():
    rng = np.random.default_rng(9)
    Phi = pca_like(rng, 5)
    Y = rng.normal(size=5) * 3
    limit = 0.2 * index(Phi, Y)

    class Untouchable:
        def __getattribute__(self, name):
            raise AssertionError("rbc was read")

    plain = diagnose_r(Y, Phi, limit, [0, 1, 2, 3, 4])
    with_rbc = diagnose_r(Y, Phi, limit, [0, 1, 2, 3, 4], rbc=Untouchable())
    named = recon.recon_fault_diagnosis_r(
        Y=Y, Phi=Phi, limit=limit, candidates=[0, 1, 2, 3, 4], model={}, use_combined=True, SPE_matrix=None
    )
    for other in (with_rbc, named):
        np.testing.assert_array_equal(plain[0], other[0])
        np.testing.assert_array_equal(plain[1], other[1])


@st.composite
def reconstruction_problem(draw):
    m = draw(st.integers(2, 8))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    M = pca_like(rng, m, spread=draw(st.floats(0.0, 4.0)))
    if draw(st.booleans()):  # a rank-deficient index, as the SPE matrix is
        Q, _ = np.linalg.qr(rng.normal(size=(m, m)))
        keep = Q[:, : draw(st.integers(1, m))]
        M = keep @ keep.T
    Y = rng.normal(size=m) * draw(st.floats(0.1, 10))
    cand = sorted(draw(st.sets(st.integers(0, m - 1), min_size=1)))
    ratio = draw(st.floats(0.01, 1.5))
    return M, Y, cand, ratio


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(reconstruction_problem())
def test_reconstruction_never_increases_the_index(problem):
    M, Y, cand, ratio = problem
    start = index(M, Y)
    f, S = recon.recon_fault_diagnosis_r_l(Y, M, cand)
    tol = 1e-9 * max(start, 1e-300) + 1e-12
    assert index(M, Y - f) <= start + tol
    assert np.all(f[[j for j in range(Y.size) if j not in cand]] == 0)
    limit = ratio * start if start > 0 else 1.0
    res = diagnose_r(Y, M, limit, cand)
    if isinstance(res[0], list):
        assert ref.reconstructed_index(Y, M, cand) > limit * (1 - 1e-7)
    else:
        assert index(M, Y - res[0]) <= min(start + tol, limit * (1 + 1e-7))
        assert set(res[1]) <= set(cand)
