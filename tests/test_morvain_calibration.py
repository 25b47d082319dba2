"""Block cross-validated limits and the K rules, on data whose truth is known."""

import numpy as np
import pytest
from scipy.signal import lfilter

import morvain
from morvain import blocks, calibration, components, training


def rate_above(record, X):
    """Share of rows of X whose combined index is above the record's Kesi_99."""
    Z = (X - record["Train_X_mean"]) / record["Train_X_std"]
    lam, V = np.array(record["featValue"]), np.array(record["featVec"])
    return float(np.mean(calibration.combined_index(Z, lam, V, record["K"], record) > record["Kesi_99"]))


def ar_latent(n, rng, loadings, phi=0.8, noise_phi=0.55, burn=300):
    """Latent AR(1) factors through `loadings`, plus AR(1) noise: serially correlated rows."""
    k, m = loadings.shape
    t = lfilter([1.0], [1.0, -phi], rng.normal(size=(n + burn, k)), axis=0)
    e = lfilter([1.0], [1.0, -noise_phi], rng.normal(size=(n + burn, m)), axis=0)
    return (t @ loadings + e)[burn:]


def test_on_independent_rows_about_one_percent_of_fresh_rows_exceed_the_limit():
    rng = np.random.default_rng(0)
    C = rng.normal(size=(8, 8))
    L = np.linalg.cholesky(C @ C.T + np.eye(8))
    record = morvain.train(rng.normal(size=(2000, 8)) @ L.T)
    fresh = rng.normal(size=(50_000, 8)) @ L.T
    # Binomial spread 0.04 points; the chi-square approximation of phi adds
    # a bias of a few tenths, which the calibration may only raise.
    assert 0.006 < rate_above(record, fresh) < 0.014
    assert record["limit_method"] == "block-cv" and record["cv_blocks"] == 10
    assert record["Kesi_99"] == record["limit_factor"] * record["Kesi_99_theory"]
    assert record["limit_factor"] >= 1


def test_on_serially_correlated_rows_the_calibrated_limit_keeps_its_promise():
    rng = np.random.default_rng(1)
    loadings = 0.8 * rng.normal(size=(4, 20))
    X = ar_latent(500, rng, loadings)
    fresh = ar_latent(30_000, np.random.default_rng(100), loadings)
    theory = morvain.train(X, limits="theory")
    calibrated = morvain.train(X)
    # Many components for 500 rows and serial correlation make the
    # theoretical limit too tight for new data; the held-out blocks see it.
    assert theory["K"] >= 8
    assert rate_above(theory, fresh) > 0.02
    assert rate_above(calibrated, fresh) <= 0.02
    # Only the threshold moves: T2CUL_99 and QCUL_99 stay theoretical.
    for key in ("K", "T2CUL_99", "QCUL_99", "featValue"):
        assert calibrated[key] == theory[key], key
    assert calibrated["Kesi_99_theory"] == theory["Kesi_99"] < calibrated["Kesi_99"]
    # The record expects what its own held-out blocks showed: at most 1 %,
    # exactly 1 % for the plain percentile.
    assert calibrated["expected_false_alarm_rate"] <= 0.01
    plain = morvain.train(X, limit_confidence=None)
    assert plain["expected_false_alarm_rate"] == pytest.approx(0.01, abs=0.002)
    assert theory["expected_false_alarm_rate"] > 0.02
    assert theory["expected_false_alarm_basis"] == calibrated["expected_false_alarm_basis"] == "held-out blocks"


@pytest.mark.parametrize("n, B", [(500, 10), (333, 7)])
def test_the_factor_is_the_quantile_of_held_out_indices_over_their_folds_limits(n, B):
    rng = np.random.default_rng(3)
    X = ar_latent(n, rng, rng.normal(size=(2, 6)))
    record = morvain.train(X, blocks=B, limit_confidence=None)
    K = record["K"]
    edges = blocks.block_edges(n, B)
    assert edges[0] == 0 and edges[-1] == n and np.all(np.diff(edges) >= n // B)
    ratios = []
    for lo, hi in zip(edges[:-1], edges[1:]):
        fold = morvain.train(np.concatenate([X[:lo], X[hi:]]), K=K, limits="theory")
        Z = (X[lo:hi] - fold["Train_X_mean"]) / fold["Train_X_std"]
        phi = calibration.combined_index(Z, np.array(fold["featValue"]), np.array(fold["featVec"]), K, fold)
        ratios.append(phi / fold["Kesi_99"])
    q = np.quantile(np.concatenate(ratios), 0.99)
    assert record["limit_factor"] == pytest.approx(max(1.0, q), rel=1e-9)
    assert record["limit_quantile"] == pytest.approx(q, rel=1e-9) and record["limit_confidence"] is None
    # With the margin the record keeps the same percentile, and a factor above it.
    bounded = morvain.train(X, blocks=B)
    assert bounded["limit_quantile"] == record["limit_quantile"] < bounded["limit_factor"]
    assert bounded["limit_confidence"] == 0.9 and bounded["limit_basis"].startswith("upper 90 % confidence bound")


def test_the_margin_keeps_the_promise_where_the_plain_percentile_breaks_it():
    # Slow latent factors and slow noise: 500 rows hold few independent
    # excursions, and the plain held-out percentile lets 2.7 % of fresh rows
    # through on this plant.
    rng = np.random.default_rng(5)
    loadings = 0.8 * rng.normal(size=(4, 20))
    X = ar_latent(500, rng, loadings, phi=0.95, noise_phi=0.8)
    fresh = ar_latent(20_000, np.random.default_rng(1005), loadings, phi=0.95, noise_phi=0.8)
    assert rate_above(morvain.train(X, limit_confidence=None), fresh) > 0.02
    record = morvain.train(X)
    assert rate_above(record, fresh) <= 0.02
    assert record["cv_effective_rows"] < 500 / 2  # the autocorrelation is seen


def test_the_bound_is_that_of_an_exponential_tail_with_the_effective_excesses():
    # Independent exponential ratios: tau near 1, and the bound is the
    # textbook one for the mean of k exponential excesses.
    from scipy.stats import chi2

    ratios = 1 + np.random.default_rng(9).exponential(0.1, size=1000)
    edges = [0, 500, 1000]
    cal = calibration.factor_of(ratios, edges, 0.01, 0.9)
    u = np.quantile(ratios, 0.9)
    excess = ratios[ratios > u] - u
    k_eff = excess.size / cal.tau
    expected = u + excess.mean() * 2 * k_eff / chi2.ppf(0.1, 2 * k_eff) * np.log(excess.size / 1000 / 0.01)
    assert cal.tau == pytest.approx(1, abs=0.15) and cal.factor == pytest.approx(expected, rel=1e-12)
    assert cal.quantile < cal.factor < 2 * cal.quantile  # a margin, not a leap
    assert calibration.factor_of(ratios, edges, 0.01, 0.99).factor > cal.factor


@pytest.mark.parametrize("phi, tau", [(0.0, 1.0), (0.5, 3.0), (0.8, 9.0)])
def test_autocorrelation_time_of_an_ar1_series(phi, tau):
    # (1 + phi) / (1 - phi) for AR(1); blocks are pooled, not joined.
    x = lfilter([1.0], [1.0, -phi], np.random.default_rng(2).normal(size=(20, 1000)), axis=1)
    edges = np.arange(0, 20_001, 1000)
    assert calibration.autocorrelation_time(x.ravel(), edges) == pytest.approx(tau, rel=0.15, abs=0.1)


def test_a_model_better_than_its_theory_keeps_the_theoretical_limit():
    # Rows far apart in time from a smooth process: held-out blocks lie well
    # inside the limits, and the factor may not lower them.
    rng = np.random.default_rng(5)
    X = rng.normal(size=(400, 2)) @ rng.normal(size=(2, 5)) + 0.05 * rng.normal(size=(400, 5))
    cal = calibration.calibrate(X, 2, 10, 0.5, training.decompose, training.control_limits)
    assert np.quantile(cal.ratios, 0.5) < 1 and cal.factor == 1.0


def factor_data(n, seed, factors=3, m=12):
    rng = np.random.default_rng(seed)
    scores = rng.normal(size=(n, factors)) * np.linspace(3, 2, factors)
    return scores @ rng.normal(size=(factors, m)) + 0.5 * rng.normal(size=(n, m))


@pytest.mark.parametrize("rule", ["press", "parallel"])
@pytest.mark.parametrize("seed", [1, 3])
def test_K_rules_find_the_number_of_factors(rule, seed):
    record = morvain.train(factor_data(400, seed), k_rule=rule)
    assert record["K"] == 3
    assert record["k_rule"] == rule and record["share"] is None
    assert "K = 3" in record["k_rule_note"] or "eigenvalue 3 " in record["k_rule_note"]


def test_press_curve_is_smallest_at_the_number_of_factors_and_rises_after():
    press = components.press_curve(factor_data(400, 3), 10, training.decompose)
    assert press[0] > press[1] > press[2] > press[3]
    assert np.argmin(press) == 3 and press[6] > press[3]


def test_share_rule_and_given_K_are_recorded():
    X = factor_data(400, 4)
    shared = morvain.train(X)
    assert (shared["k_rule"], shared["share"]) == ("share", 0.995)
    assert shared["k_rule_note"].startswith(f"{100 * shared['explained_share']:.1f} % of the variance")
    given = morvain.train(X, K=5, k_rule="parallel")  # K overrides any rule
    assert (given["K"], given["k_rule"], given["share"]) == (5, "given", None)


@pytest.mark.parametrize(
    "n, kwargs, message",
    [
        (60, {}, r"^60 training rows are too few for limits calibrated on 10 blocks: each block needs at least "
                 r"10 rows, so at least 100 rows; use fewer blocks, more rows, or theoretical limits"),
        (60, {"limits": "theory", "k_rule": "press"}, r"60 training rows are too few .* on 10 blocks"),
        (200, {"blocks": 1}, r"blocks = 1 is out of range: block cross-validation needs at least 2 blocks"),
        (200, {"blocks": 2.0}, r"blocks must be an integer, got 2.0"),
        (200, {"limits": "empirical"}, r"limits must be one of 'block-cv', 'theory', got 'empirical'"),
        (200, {"limit_confidence": 1.0}, r"confidence = 1.0 is out of range: it must be in \[0.5, 1\)"),
        (200, {"limit_confidence": "0.9"}, r"confidence must be a number in \[0.5, 1\) or None, got '0.9'"),
        (200, {"k_rule": "scree"}, r"k_rule must be one of 'share', 'press', 'parallel', got 'scree'"),
        (200, {"k_rule": "press", "share": 0.8}, r"share decides K only under the rule 'share', not 'press'"),
    ],
)  # fmt: skip
def test_unusable_calibrations_are_refused(n, kwargs, message):
    with pytest.raises(ValueError, match=message):
        morvain.train(factor_data(n, 6), **kwargs)


def test_folds_too_small_to_fit_are_refused():
    rng = np.random.default_rng(7)
    X = rng.normal(size=(110, 100))
    with pytest.raises(ValueError, match=r"without a block of 11 rows 99 remain to fit 100 columns, .* at least 101"):
        morvain.train(X)
    # Theoretical limits need no folds; the record says its estimate is nominal.
    record = morvain.train(X, limits="theory", K=5)
    assert (record["cv_blocks"], record["expected_false_alarm_basis"]) == (None, "nominal")
    assert record["expected_false_alarm_rate"] == 0.01


def test_a_point_that_moves_in_one_block_only_cannot_be_cross_validated():
    X = factor_data(200, 8)
    X[:, 4] = 1.0
    X[100:120, 4] = np.linspace(2, 3, 20)  # moves inside block 6 only
    with pytest.raises(ValueError, match=r"column 4 is constant in the training rows outside block 6 of 10 \(rows 100 to 119\)"):
        morvain.train(X)
    record = morvain.train(X, limits="theory")
    assert (record["cv_blocks"], record["expected_false_alarm_basis"]) == (None, "nominal")
