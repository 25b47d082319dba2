"""Training of PCA model records: decomposition, K, limits and validation."""

import math

import numpy as np
import pandas as pd
import pytest
from scipy import optimize, stats

from morvain.training import control_limits, describe, train

Z99 = stats.norm.ppf(0.99)


def latent_data(n, m, k, seed, noise=0.3):
    """Gaussian data driven by k latent variables, with noise and offsets."""
    rng = np.random.default_rng(seed)
    scores = rng.normal(size=(n, k)) * np.arange(k, 0, -1)
    loadings = rng.normal(size=(k, m))
    scale = rng.uniform(0.5, 2.0, size=m)
    return scores @ loadings + noise * rng.normal(size=(n, m)) * scale + rng.uniform(-50, 50, size=m)


@pytest.fixture(scope="module")
def fixed():
    X = latent_data(80, 6, 2, seed=11)
    return X, train(X, [f"p{j}" for j in range(6)], limits="theory")


def theta(residual):
    residual = np.asarray(residual, dtype=float)
    return [float(np.sum(residual**i)) for i in (1, 2, 3)]


def test_decomposition_is_that_of_the_correlation_matrix(fixed):
    X, record = fixed
    n, m = X.shape
    np.testing.assert_allclose(record["Train_X_mean"], X.mean(axis=0), rtol=1e-14)
    np.testing.assert_allclose(record["Train_X_std"], X.std(axis=0, ddof=1), rtol=1e-14)

    lam = np.array(record["featValue"])
    V = np.array(record["featVec"])
    R = np.corrcoef(X, rowvar=False)
    # Eigenpair residuals and orthonormality, in the scale of R (trace m).
    tol = 100 * m * np.finfo(float).eps
    assert np.max(np.abs(R @ V - V * lam)) < tol * m
    assert np.max(np.abs(V.T @ V - np.eye(m))) < tol
    # The same spectrum by a second method: singular values of the
    # standardised data.
    Z = (X - X.mean(axis=0)) / X.std(axis=0, ddof=1)
    sv = np.linalg.svd(Z, compute_uv=False)
    np.testing.assert_allclose(lam, sv**2 / (n - 1), rtol=1e-10, atol=tol)
    assert np.all(np.diff(lam) <= 0)
    # Sign convention: each eigenvector's largest-magnitude element is positive.
    lead = np.argmax(np.abs(V), axis=0)
    assert np.all(V[lead, np.arange(m)] > 0)


def test_limits_agree_with_scipy_on_the_formulas(fixed):
    X, record = fixed
    n = X.shape[0]
    K = record["K"]
    lam = np.linalg.svd((X - X.mean(axis=0)) / X.std(axis=0, ddof=1), compute_uv=False) ** 2 / (n - 1)
    t1, t2, t3 = theta(lam[K:])
    h0 = 1 - 2 * t1 * t3 / (3 * t2**2)
    assert h0 > 0  # this data set exercises the textbook form of the SPE limit

    T2 = K * (n**2 - 1) / (n * (n - K)) * stats.f.ppf(0.99, K, n - K)
    Q = t1 * (Z99 * math.sqrt(2 * t2 * h0**2) / t1 + 1 + t2 * h0 * (h0 - 1) / t1**2) ** (1 / h0)
    g = (K / T2**2 + t2 / Q**2) / (K / T2 + t1 / Q)
    h = (K / T2 + t1 / Q) ** 2 / (K / T2**2 + t2 / Q**2)
    kesi = g * stats.chi2.ppf(0.99, h)

    assert isinstance(record["K"], int)
    assert record["T2CUL_99"] == pytest.approx(T2, rel=1e-12)
    assert record["QCUL_99"] == pytest.approx(Q, rel=1e-9)
    assert record["Kesi_99"] == pytest.approx(kesi, rel=1e-9)


def test_phi_exceeds_kesi_on_about_one_percent_of_training_rows():
    X = latent_data(20000, 10, 3, seed=3)
    record = train(X, limits="theory")
    Z = (X - record["Train_X_mean"]) / record["Train_X_std"]
    lam = np.array(record["featValue"])
    scores = Z @ np.array(record["featVec"])
    K = record["K"]
    T2 = np.sum(scores[:, :K] ** 2 / lam[:K], axis=1)
    spe = np.sum(scores[:, K:] ** 2, axis=1)
    phi = T2 / record["T2CUL_99"] + spe / record["QCUL_99"]
    # The binomial spread alone is 0.07 points at this n; the chi-square
    # approximation of phi's distribution adds a bias of a few tenths.
    assert np.mean(phi > record["Kesi_99"]) == pytest.approx(0.01, abs=0.004)


def spe_samples(residual, size, seed):
    """Exact SPE of Gaussian data: a sum of eigenvalue-weighted chi-squares."""
    rng = np.random.default_rng(seed)
    return sum(lam * rng.chisquare(1, size) for lam in residual)


@pytest.mark.parametrize(
    "residual",
    [
        [2.0, 1.0, 0.5, 0.25],  # h0 > 0
        [0.8, 0.3, 0.2, 0.1, 0.05],  # h0 > 0
        [1.0] + [0.1] * 20,  # h0 < 0
        [1.0] + [0.05] * 60,  # h0 < 0, strongly
    ],
)
def test_spe_limit_is_an_upper_quantile_for_either_sign_of_h0(residual):
    Q = control_limits([10.0] + residual, 1, 500)["QCUL_99"]
    exceed = np.mean(spe_samples(residual, 200_000, seed=5) > Q)
    # Jackson–Mudholkar is close for h0 > 0 and conservative for h0 < 0;
    # with |h0| in the first term the limit would fall below the mean.
    assert 1e-4 < exceed < 0.012


def test_spe_limit_is_continuous_where_h0_vanishes():
    def spectrum(d):
        return [10.0, 1.0] + [d] * 20

    def h0_of(d):
        t1, t2, t3 = theta(spectrum(d)[1:])
        return 1 - 2 * t1 * t3 / (3 * t2**2)

    root = optimize.brentq(h0_of, 1e-3, 0.1, xtol=1e-15)
    assert abs(h0_of(root)) < 1e-8
    t1, t2, _ = theta(spectrum(root)[1:])
    at_zero = control_limits(spectrum(root), 1, 500)["QCUL_99"]
    assert at_zero == pytest.approx(t1 * math.exp(Z99 * math.sqrt(2 * t2) / t1 - t2 / t1**2), rel=1e-12)
    for step in (-1e-6, 1e-6):
        d = optimize.brentq(lambda d: h0_of(d) - step, 1e-3, 0.1, xtol=1e-15)
        assert control_limits(spectrum(d), 1, 500)["QCUL_99"] == pytest.approx(at_zero, rel=1e-5)


def test_spe_limit_without_real_value_is_refused():
    # A dominant residual eigenvalue over a long flat tail drives h0 so far
    # below zero that the power transform's base is negative.
    with pytest.raises(ValueError, match=r"no value for this residual spectrum \(h0 = -5\.06"):
        control_limits([200.0, 100.0] + [1.0] * 1000, 1, 5000)


@pytest.mark.parametrize("share", [0.3, 0.6, 0.8, 0.9, 0.95, 0.99])
def test_K_is_the_smallest_count_reaching_the_share(fixed, share):
    X, _ = fixed
    record = train(X, share=share, limits="theory")
    cumulative = np.cumsum(record["featValue"]) / np.sum(record["featValue"])
    K = record["K"]
    m = len(cumulative)
    assert cumulative[K - 1] >= share or K == m - 1  # m - 1 at most
    assert K == 1 or cumulative[K - 2] < share
    assert record["share"] == share
    assert record["explained_share"] == pytest.approx(cumulative[K - 1])


def test_K_bounds_and_explicit_K(fixed):
    X, _ = fixed
    m = X.shape[1]
    assert train(X, share=1e-9, limits="theory")["K"] == 1
    assert train(X, share=1.0, limits="theory")["K"] == m - 1  # the residual space stays non-empty
    record = train(X, share=0.3, K=4, limits="theory")
    assert record["K"] == 4 and record["share"] is None


def test_training_does_not_depend_on_row_order(fixed):
    X, record = fixed
    # Theoretical limits only: block-cv limits depend on the order by design.
    permuted = train(X[np.random.default_rng(2).permutation(len(X))], record["point_names"], limits="theory")
    for key in ("Train_X_mean", "Train_X_std", "featValue", "featVec", "T2CUL_99", "QCUL_99", "Kesi_99"):
        np.testing.assert_allclose(permuted[key], record[key], rtol=1e-9, atol=1e-12, err_msg=key)


def _with(X, i, j, value):
    X = X.copy()
    X[i, j] = value
    return X


def _collinear():
    X = latent_data(40, 3, 2, seed=4)
    X[:, 2] = X[:, 0] + X[:, 1]
    return X


BASE = latent_data(30, 3, 2, seed=1)
NAMES = ["a", "b", "c"]


@pytest.mark.parametrize(
    "X, kwargs, message",
    [
        (BASE[:9], {}, r"^X has 9 rows; training needs at least 10 rows"),
        (latent_data(12, 12, 2, seed=1), {}, r"X has 12 rows; .* at least 13 rows"),
        (np.column_stack([BASE[:, 0], np.full(30, 7.5), BASE[:, 2]]), {"point_names": NAMES}, r"^column 'b' \(index 1\) is constant"),
        (_with(BASE, 4, 2, np.inf), {"point_names": NAMES}, r"^X row 4, column 'c' \(index 2\): value inf is not finite$"),
        (_with(BASE, 7, 0, -np.inf), {}, r"^X row 7, column 'x1' \(index 0\): value -inf is not finite"),
        (BASE[:, 0], {}, r"must be 2-D"),
        (BASE[:, :1], {}, r"X has 1 column; training needs at least 2"),
        ([[1, 2], [3]], {}, r"2-D array of numbers"),
        (BASE, {"point_names": ["a", "b"]}, r"point_names has 2 names for 3 columns"),
        (BASE, {"point_names": ["a", "b", "a"]}, r"point name 'a' appears twice \(index 0 and 2\)"),
        (BASE, {"point_names": ["a", "", "c"]}, r"point name at index 1"),
        (BASE, {"share": 0.0}, r"share = 0.0 is out of range"),
        (BASE, {"share": 1.5}, r"share = 1.5 is out of range"),
        (BASE, {"share": True}, r"share must be a number"),
        (BASE, {"K": 0}, r"K = 0 is out of range: with 3 variables K must be between 1 and 2"),
        (BASE, {"K": 3}, r"K = 3 is out of range"),
        (BASE, {"K": 2.0}, r"K must be an integer, got 2.0"),
        (_collinear(), {"K": 2}, r"residual space after 2 components carries no variance .*span only 2 .*K at most 1"),
        (BASE * 1e200, {}, r"^column 'x1' \(index 0\): its values \(up to .*e\+20\d in size\) overflow floating point"),
        (BASE * 1e-300, {}, r"^column 'x1' \(index 0\): its deviations .* underflow floating point"),
        (BASE + 1j, {}, r"^X holds complex numbers; training needs real values$"),
        (BASE.astype(object) + 1j, {}, r"^X holds complex numbers"),
    ],
)
def test_training_validation(X, kwargs, message):
    with pytest.raises(ValueError, match=message):
        train(X, **kwargs)


def test_a_dataframe_names_the_points_by_its_columns():
    names = ["U1:TI101", "U1:FI102.PNT", "U2:PI103"]
    stamps = pd.date_range("2024-03-01", periods=len(BASE), freq="60s", name="time")
    by_index = pd.DataFrame(BASE, index=stamps, columns=names)
    # A "time" column, as a training file has it, is not a point.
    by_column = by_index.reset_index().rename(columns={"time": "Time"})
    record = train(by_index, limits="theory")
    assert record["point_names"] == names and record["column_names"] == names
    assert record == train(BASE, names, limits="theory")
    assert train(by_column, limits="theory") == record
    assert train(by_index, names, limits="theory") == record


def _frame(columns, values=None):
    frame = pd.DataFrame(BASE, columns=columns)
    return frame if values is None else frame.assign(**values)


@pytest.mark.parametrize(
    "X, kwargs, message",
    [
        (_frame(["a", "b,c", "d"]), {},
         r"^point name 'b,c' \(index 1\) cannot be requested: it must be a non-empty text without commas$"),
        (BASE, {"point_names": ["a", "b", "c,d"]}, r"^point name 'c,d' \(index 2\) cannot be requested"),
        (_frame(["a", 7, "c"]), {}, r"^the DataFrame's column at position 1 is named 7, not by a text"),
        (_frame(["a", "b", "c"]), {"point_names": ["a", "c", "b"]},
         r"point_names \['a', 'c', 'b'\] differ from the DataFrame's columns \['a', 'b', 'c'\]"),
        (_frame(["a", "b", "c"], {"b": "high"}), {}, r"^column 'b' holds values that are not numbers$"),
        (_frame(["a", "b", "c"], {"b": pd.date_range("2024-03-01", periods=len(BASE))}), {},
         r"^column 'b' holds times, not numbers"),
    ],
)
def test_columns_that_cannot_be_points_are_refused_by_name(X, kwargs, message):
    with pytest.raises(ValueError, match=message):
        train(X, **kwargs)


def test_describe_wraps_the_record_with_locks(fixed):
    _, record = fixed
    description = describe(record, ["p1", "p4"])
    assert description["algorithm"] == "PCA"
    assert description["para"]["Model_info"] == record
    assert [p["name"] for p in description["pointInfo"]] == record["point_names"]
    assert [p["lock"] for p in description["pointInfo"]] == [False, True, False, False, True, False]
    with pytest.raises(ValueError, match=r"locked point 'q' is not a point of the model"):
        describe(record, ["p1", "q"])
