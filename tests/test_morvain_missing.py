"""Training on data with gaps: the EM moments, the rows and points left out,
and records of complete data unchanged."""

import json
import pathlib

import numpy as np
import pytest

import morvain
from morvain import calibration, cli, components, lag_choice, missing, training
from morvain.missing import MissingDataWarning, em_moments, fill_standardised, pattern_limits

FIXTURE = pathlib.Path(__file__).parent / "fixtures" / "complete_training"
NAMES = list("abcde")


def fixture_data():
    return np.loadtxt(FIXTURE / "data.csv", delimiter=",", skiprows=1)


@pytest.mark.parametrize("name, kwargs", [
    ("default", {}),
    ("lags1_parallel", {"lags": 1, "k_rule": "parallel"}),
    ("theory_K2", {"K": 2, "limits": "theory"}),
    ("press", {"k_rule": "press"}),
])
def test_complete_data_give_the_records_trained_before_gaps_were_handled(name, kwargs):
    # records.json was written by the trainer before it took gaps; keys
    # that other options added since are not part of that comparison
    stored = json.loads((FIXTURE / "records.json").read_text())[name]
    record = morvain.train(fixture_data(), NAMES, **kwargs)
    assert json.dumps({key: record[key] for key in stored}) == json.dumps(stored)
    assert not {"missing_method", "missing_share", "rows_left_out", "points_left_out"} & set(record)


def test_the_conditional_mean_by_hand():
    R = np.array([[1.0, 0.5, 0.0], [0.5, 1.0, 0.0], [0.0, 0.0, 1.0]])
    Z = np.array([[2.0, np.nan, np.nan], [np.nan, -1.0, 3.0], [1.0, 1.0, 1.0]])
    # b given a: 0.5 a; c is uncorrelated: 0; a given (b, c): 0.5 b
    np.testing.assert_allclose(fill_standardised(Z, R), [[2.0, 1.0, 0.0], [-0.5, -1.0, 3.0], [1.0, 1.0, 1.0]])


def test_a_pattern_limit_is_the_moment_match_of_its_quadratic_form():
    from scipy.stats import chi2

    rng = np.random.default_rng(3)
    B = rng.normal(size=(4, 4))
    R = B @ B.T + np.eye(4)
    s = np.sqrt(np.diag(R))
    R = R / np.outer(s, s)
    lam, P = np.linalg.eigh(R)
    lam, P = lam[::-1], P[:, ::-1]
    K, T2, Q = 2, 7.0, 0.9
    Phi = P @ np.diag(np.r_[1 / (lam[:K] * T2), np.full(2, 1 / Q)]) @ P.T
    seen, miss = [0, 2, 3], [1]
    G = np.zeros((4, 3))
    G[seen, range(3)] = 1
    G[miss] = R[np.ix_(miss, seen)] @ np.linalg.inv(R[np.ix_(seen, seen)])
    S = R[np.ix_(seen, seen)]
    w, V = np.linalg.eigh(S)
    root = V @ np.diag(np.sqrt(w)) @ V.T
    ev = np.linalg.eigvalsh(root @ G.T @ Phi @ G @ root)  # phi = sum ev_i chi2_1
    g, h = (ev**2).sum() / ev.sum(), ev.sum() ** 2 / (ev**2).sum()
    got = pattern_limits(np.array([[False, True, False, False], [False] * 4]), lam, P, K, T2, Q, 0.01)
    assert got[0] == pytest.approx(g * chi2.ppf(0.99, h), rel=1e-10) and np.isnan(got[1])


def test_em_recovers_the_moments_that_the_present_values_alone_bias():
    # b goes missing whenever a is high (missing at random given a): the mean
    # of b's present values is biased low, EM's is not
    rng = np.random.default_rng(0)
    a = rng.normal(size=20000)
    b = 0.8 * a + 0.6 * rng.normal(size=20000)
    X = np.column_stack([a, b])
    X[a > 0.5, 1] = np.nan
    mean, cov, _ = em_moments(X)
    assert np.nanmean(X[:, 1]) < -0.2
    np.testing.assert_allclose(mean, [0, 0], atol=0.03)
    np.testing.assert_allclose(cov, [[1, 0.8], [0.8, 1]], atol=0.04)


def synthetic(n, seed):
    rng = np.random.default_rng(seed)
    W = np.random.default_rng(99).normal(size=(3, 8))
    return rng.normal(size=(n, 3)) @ W + 0.5 * rng.normal(size=(n, 8))


def test_rows_and_points_past_their_share_are_left_out_and_named():
    X = synthetic(400, 1)
    X[:300, 6] = np.nan  # 75 % of one point
    X[50, :5] = np.nan  # five of the eight cells of row 50: over half once point 6 is gone
    X[51, :2] = np.nan  # two of seven: kept
    names = [f"p{j}" for j in range(8)]
    with pytest.warns(MissingDataWarning, match=r"1 point\(s\) .*: p6; 1 row\(s\) .*: rows 50 "):
        record = morvain.train(X, names)
    assert record["points_left_out"] == ["p6"] and record["rows_left_out"] == [50]
    assert record["point_names"] == [n for n in names if n != "p6"] and record["n_train"] == 399
    assert record["missing_share"][0] == pytest.approx(1 / 399) and record["missing_cells"] == 2
    record = morvain.train(X, names, max_point_missing=0.8, max_row_missing=0.8)
    assert record["points_left_out"] == [] and record["rows_left_out"] == []


def test_limits_trained_with_gaps_hold_on_complete_normal_data():
    X = synthetic(2000, 2)
    rng = np.random.default_rng(5)
    X[rng.random(X.shape) < 0.10] = np.nan
    record = morvain.train(X, [f"p{j}" for j in range(8)], K=3, max_row_missing=0.99)
    complete = morvain.train(synthetic(2000, 2), [f"p{j}" for j in range(8)], K=3)
    np.testing.assert_allclose(record["Train_X_mean"], complete["Train_X_mean"], atol=0.1)
    assert record["Kesi_99"] == pytest.approx(complete["Kesi_99"], rel=0.15)
    Y = synthetic(20000, 3)
    mean, std = np.array(record["Train_X_mean"]), np.array(record["Train_X_std"])
    P, lam = np.array(record["featVec"]), np.array(record["featValue"])
    Z = (Y - mean) / std
    s = Z @ P
    phi = (s[:, :3] ** 2 / lam[:3]).sum(1) / record["T2CUL_99"] + (s[:, 3:] ** 2).sum(1) / record["QCUL_99"]
    assert np.mean(phi > record["Kesi_99"]) <= 0.02


def test_the_command_line_reads_blank_cells_as_gaps(tmp_path, capsys):
    X = synthetic(200, 4)
    lines = [",".join(f"p{j}" for j in range(8))]
    for i, row in enumerate(X):
        cells = [repr(float(v)) for v in row]
        if i % 7 == 0:
            cells[i % 8] = ""
        lines.append(",".join(cells))
    lines.append(",".join([""] * 6 + ["1.0", "2.0"]))  # a row of mostly blanks
    (tmp_path / "train.csv").write_text("\n".join(lines) + "\n")
    status = cli.main(["train", str(tmp_path / "train.csv"), "--model-id", "7", "--version", "v1",
                       "--store", str(tmp_path / "store.sqlite")])
    out, err = capsys.readouterr()
    assert status == 0 and "rows 200" in err and "morvain: warning: training left out" in err
    assert "missing cells, estimated by EM" in out and "left out   0 point(s); 1 row(s)" in out
    record = morvain.show(7, "v1", path=tmp_path / "store.sqlite").description["para"]["Model_info"]
    assert record["rows_left_out"] == [200] and record["missing_cells"] > 0


def test_a_lagged_model_trains_with_gaps_and_names_a_row_by_its_last_sample():
    X = synthetic(300, 6)
    X[100, :6] = np.nan  # in the augmented rows of samples 100 and 101: 6 of their 16 cells each
    with pytest.warns(MissingDataWarning, match=r"rows 100, 101 "):
        record = morvain.train(X, [f"p{j}" for j in range(8)], lags=1, K=4, max_row_missing=0.3)
    assert record["rows_left_out"] == [100, 101] and record["n_train"] == 297 and len(record["missing_share"]) == 8
    record = morvain.train(X, [f"p{j}" for j in range(8)], lags=1, K=4)  # 6 of 16 is within half: kept, filled
    assert record["rows_left_out"] == [] and record["missing_cells"] == 6


def holed(X, share, seed):
    """X with `share` of its cells missing at random."""
    X = np.array(X, dtype=float)
    X[np.random.default_rng(seed).random(X.shape) < share] = np.nan
    return X


def test_em_by_the_precision_matrix_is_em_pattern_by_pattern(monkeypatch):
    A = holed(synthetic(300, 8), 0.15, 1)
    fast = em_moments(A)
    monkeypatch.setattr(missing, "_MAX_PRECISION_CONDITION", 0.0)  # every step by its patterns
    slow = em_moments(A)
    assert fast[2] == slow[2]
    np.testing.assert_allclose(fast[0], slow[0], rtol=0, atol=1e-12)
    np.testing.assert_allclose(fast[1], slow[1], rtol=0, atol=1e-12)


def test_press_of_a_row_with_gaps_predicts_each_present_value_from_the_others():
    rng = np.random.default_rng(2)
    V = np.linalg.qr(rng.normal(size=(6, 6)))[0]
    Z = rng.normal(size=(3, 6))
    gaps = np.zeros((3, 6), dtype=bool)
    gaps[0, [1, 4]] = gaps[1, 2] = gaps[2, [0, 1, 2]] = True
    got = np.zeros(6)
    components._gapped_press(np.where(gaps, np.nan, Z), gaps, V, got)
    want = np.zeros(6)
    for i in range(3):
        seen = np.flatnonzero(~gaps[i])
        want[0] += np.sum(Z[i, seen] ** 2)
        for K in range(1, 6):
            if K > seen.size - 1:
                want[K] = np.inf
                continue
            for j in seen:  # least squares on the loadings of the row's other present values
                others = seen[seen != j]
                t = np.linalg.lstsq(V[others, :K], Z[i, others], rcond=None)[0]
                want[K] += (Z[i, j] - V[j, :K] @ t) ** 2
    np.testing.assert_allclose(got, want, rtol=1e-10)


def test_held_out_faults_on_rows_with_gaps_are_scored_as_partial_samples():
    X = holed(synthetic(200, 9), 0.10, 2)
    p, L, K, blocks = 8, 1, 3, 5
    A = morvain.lagged(X, L)
    sigma = np.nanstd(X, axis=0, ddof=1)
    noise = np.random.default_rng(0).standard_normal(len(X))
    ratios, edges, faulted = lag_choice.held_out_scores(A, p, L, K, sigma, blocks, training.decompose,
                                                        training.control_limits, noise)
    # block 1 by hand: each fault's values added to the present cells, the gaps filled, phi over the row's own limit
    fit, held = A[edges[1]:], A[:edges[1]]
    mean, std, lam, P = training.decompose(fit)
    limits = training.control_limits(lam, K, len(fit))
    Z = (held - mean) / std
    gaps = np.isnan(Z)
    assert gaps.any(axis=1).mean() > 0.5
    own = pattern_limits(gaps, lam, P, K, limits["T2CUL_99"], limits["QCUL_99"], 0.01)
    own = np.where(np.isnan(own), limits["Kesi_99"], own)
    R = (P * lam) @ P.T
    assert np.allclose(ratios[:edges[1]], calibration.combined_index(fill_standardised(Z, R), lam, P, K, limits) / own)
    profiles = lag_choice._fault_profiles(len(held) + L, L, noise)
    for f, j in [(0, 0), (3, 5), (5, 2)]:  # bias 2 on p0, ramp on p5, noise 3 on p2
        shifted = Z.copy()
        for lag in range(L + 1):
            shifted[:, j + p * lag] += profiles[f][L - lag:L - lag + len(held)] * sigma[j] / std[j + p * lag]
        want = calibration.combined_index(fill_standardised(shifted, R), lam, P, K, limits) / own
        np.testing.assert_allclose(faulted[0][f, j], want, rtol=1e-9)


def test_lags_auto_on_an_ar2_plant_with_gaps_still_takes_two_lags():
    from scipy.signal import lfilter

    # four independent AR(2) points: each sample is predicted by the two before it, not by one
    X = lfilter([1.0], [1.0, -1.6, 0.8], np.random.default_rng(3).normal(size=(800, 4)), axis=0)[300:]
    record = morvain.train(holed(X, 0.10, 3), lags="auto")
    assert record["lags"] >= 2 and record["missing_cells"] > 0
    assert [e["pacf_points"] for e in record["lags_evidence"]][1:3] == [4, 4]


@pytest.mark.parametrize("seed", [1, 2])
def test_press_on_data_with_gaps_finds_the_rank_the_complete_data_give(seed):
    X = synthetic(400, seed)  # three factors under noise on eight points
    complete = morvain.train(X, k_rule="press")
    gappy = morvain.train(holed(X, 0.10, seed), k_rule="press")
    assert complete["K"] == gappy["K"] == 3 and gappy["k_rule"] == "press"
