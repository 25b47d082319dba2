"""The lag order chosen from the training rows ("auto"), on plants whose right order is known."""

import re

import numpy as np
import pytest
from scipy.signal import lfilter

import morvain
from morvain import lag_choice
from morvain.cli import main


def ar2_points(n, p, seed, a1=1.6, a2=-0.8):
    """p independent AR(2) points: each sample is predicted by the two before it, not by one."""
    rng = np.random.default_rng(seed)
    return lfilter([1.0], [1.0, -a1, -a2], rng.normal(size=(n + 300, p)), axis=0)[300:]


def independent_rows(n, p, seed):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(n, p)) @ rng.normal(size=(p, p))


@pytest.mark.parametrize("seed", [3, 4])
def test_an_ar2_plant_gets_two_lags(seed):
    record = morvain.train(ar2_points(500, 4, seed), lags="auto")
    assert record["lags"] == 2 and record["lags_rule"] == "auto"
    assert record["column_names"][-1] == "x4[t-2]"
    # the default share level first at every L, then the higher one where it keeps more components
    evidence = {e["lags"]: e for e in reversed(record["lags_evidence"])}
    assert sorted(evidence) == [0, 1, 2, 3, 4] and {e["share"] for e in evidence.values()} == {0.995}
    # The second lag is where the held-out faults start to show.
    assert evidence[2]["held_out_detection"] > evidence[1]["held_out_detection"] + 0.1
    assert [evidence[L]["candidate"] for L in range(5)] == [True, True, True, False, False]
    chosen = next(e for e in record["lags_evidence"] if (e["lags"], e["K"]) == (2, record["K"]))
    assert record["share"] == chosen["share"] and record["lags_note"].startswith(
        f"L = 2, share {chosen['share']:g} (K = {record['K']}): partial autocorrelation counts up to lag 2"
    )


@pytest.mark.parametrize("seed", [1, 2])
def test_independent_rows_get_no_lags_though_lags_would_average(seed):
    record = morvain.train(independent_rows(500, 8, seed), lags="auto")
    assert record["lags"] == 0 and record["column_names"] == record["point_names"]
    evidence = {e["lags"]: e for e in reversed(record["lags_evidence"])}  # share 0.995 at each L
    assert [evidence[L]["pacf_points"] for L in range(5)] == [None, 0, 0, 0, 0]
    # A persistent fault shows in every lagged copy, so more lags catch more
    # of it even here; that is averaging, not dynamics, and is not taken.
    assert evidence[4]["held_out_detection"] > evidence[0]["held_out_detection"]
    evidence = record["lags_evidence"]
    for e in evidence:
        assert e["held_out_false_alarm_rate"] <= 0.02 and set(e["held_out_detection_by_fault"]) == {
            "bias 2", "bias 3", "bias 4", "ramp 4", "noise 2", "noise 3"
        }  # fmt: skip


def test_the_plain_default_has_no_lags_and_no_evidence():
    record = morvain.train(ar2_points(300, 3, 5))
    assert (record["lags"], record["lags_rule"], record["lags_evidence"]) == (0, "given", None)


def test_partial_autocorrelation_is_the_last_coefficient_of_the_autoregression():
    x = ar2_points(20_000, 1, 6, a1=0.5, a2=0.3)
    pacf = lag_choice.partial_autocorrelation(x, 3)[:, 0]
    # Fitted by least squares, the last coefficient of AR(k) is PACF(k).
    for k in (1, 2, 3):
        design = np.column_stack([x[k - j - 1 : len(x) - j - 1, 0] for j in range(k)])
        coef = np.linalg.lstsq(design - design.mean(0), x[k:, 0] - x[k:, 0].mean(), rcond=None)[0]
        assert pacf[k - 1] == pytest.approx(coef[-1], abs=0.01)
    assert pacf[1] == pytest.approx(0.3, abs=0.02) and abs(pacf[2]) < 0.02


def test_lags_auto_needs_the_blocks_and_refuses_other_words():
    with pytest.raises(ValueError, match=r"^lags 'auto' compares the lags on held-out blocks: 60 training rows"):
        morvain.train(independent_rows(60, 3, 7), lags="auto")
    with pytest.raises(ValueError, match=r"lags must be an integer >= 0 or 'auto', got 'two'"):
        morvain.train(independent_rows(200, 3, 7), lags="two")


def test_only_the_lags_the_rows_allow_are_compared():
    # 150 rows of 30 points: with 4 lags a fold keeps 131 rows for 150 columns.
    record = morvain.train(independent_rows(150, 30, 8), lags="auto")
    assert sorted({e["lags"] for e in record["lags_evidence"]}) == [0, 1, 2, 3]


def test_train_and_show_print_the_evidence(tmp_path, capsys):
    csv = tmp_path / "ar2.csv"
    X = ar2_points(400, 3, 9)
    csv.write_text("a,b,c\n" + "\n".join(",".join(repr(float(v)) for v in row) for row in X) + "\n")
    store = tmp_path / "store.sqlite"
    argv = ["train", str(csv), "--model-id", "7", "--store", str(store), "--lags"]
    assert main([*argv, "auto", "--version", "v-1"]) == 0
    trained = capsys.readouterr().out
    assert main(["show", "7", "--store", str(store)]) == 0
    shown = capsys.readouterr().out
    record = morvain.show(7, "v-1", path=store).record
    assert record["lags"] == 2
    for text in (trained, shown):
        assert re.search(r"lags rule  auto: L = 2, share 0\.99\d \(K = \d+\): partial autocorrelation counts "
                         r"up to lag 2", text)
        assert re.search(r"L\s+SHARE\s+PACF POINTS\s+K\s+FACTOR\s+HALF FACTORS\s+HELD-OUT FA\s+DETECTION\s+"
                         r"CANDIDATE", text)
        assert len(re.findall(r"^\s+[0-4]\s+0\.99[59]\s", text, flags=re.M)) == len(record["lags_evidence"]) >= 5
    assert main([*argv, "some", "--version", "v-2"]) == 2
    assert "--lags: 'some' is not an integer (or 'auto')" in capsys.readouterr().err


def test_cross_fitting_judges_each_half_of_the_blocks_at_the_factor_of_the_other():
    from morvain.calibration import factor_of

    edges = np.arange(0, 401, 40)  # 10 blocks of 40 rows
    ratios = np.random.default_rng(0).exponential(0.4, 400)
    ratios[np.repeat(np.arange(10) % 2 == 1, 40)] *= 1.6  # the odd blocks have the heavier tail
    level = 1.0 + 0.3 * np.arange(10)  # every faulted row of block b at this ratio
    faulted = [np.full((len(lag_choice.FAULTS), 2, 5), v) for v in level]
    out = lag_choice.cross_fitted(ratios, edges, faulted, 0.01, 0.9)
    halves = [np.concatenate([ratios[lo : lo + 40] for lo in edges[first:10:2]]) for first in (0, 1)]
    even, odd = (factor_of(h, np.arange(0, 201, 40), 0.01, 0.9).factor for h in halves)
    assert out["half_factors"] == [even, odd] and even < odd
    # the odd blocks at the even ones' factor, the even blocks at the odd ones'
    assert out["false_alarm_rate"] == (np.sum(halves[1] > even) + np.sum(halves[0] > odd)) / 400
    assert out["false_alarm_rate"] > np.mean(ratios > factor_of(ratios, edges, 0.01, 0.9).factor)
    caught = np.mean(np.where(np.arange(10) % 2 == 1, level > even, level > odd))
    np.testing.assert_array_equal(out["detection_by_fault"], np.full(len(lag_choice.FAULTS), caught))


def test_the_share_level_is_chosen_with_L_only_when_none_is_asked_for():
    X = ar2_points(400, 3, 9)
    joint = morvain.train(X, lags="auto")
    fixed = morvain.train(X, lags="auto", share=0.99)
    assert {e["share"] for e in joint["lags_evidence"]} == set(lag_choice.AUTO_SHARES)
    assert {e["share"] for e in fixed["lags_evidence"]} == {None} and fixed["share"] == 0.99
    assert all(e["K"] == morvain.train(X, lags=e["lags"], share=0.99)["K"] for e in fixed["lags_evidence"])
    # the record is the chosen candidate's, its limit calibrated on all the blocks
    chosen = next(e for e in joint["lags_evidence"] if (e["lags"], e["K"]) == (joint["lags"], joint["K"]))
    assert joint["share"] == chosen["share"] and joint["limit_factor"] == pytest.approx(chosen["limit_factor"])
    assert joint["K"] == morvain.train(X, lags=joint["lags"], share=chosen["share"])["K"]
