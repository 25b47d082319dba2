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
    evidence = {e["lags"]: e for e in record["lags_evidence"]}
    assert sorted(evidence) == [0, 1, 2, 3, 4]
    # The second lag is where the held-out faults start to show.
    assert evidence[2]["held_out_detection"] > evidence[1]["held_out_detection"] + 0.1
    assert [evidence[L]["candidate"] for L in range(5)] == [True, True, True, False, False]
    assert record["lags_note"].startswith("L = 2: partial autocorrelation counts up to lag 2")


@pytest.mark.parametrize("seed", [1, 2])
def test_independent_rows_get_no_lags_though_lags_would_average(seed):
    record = morvain.train(independent_rows(500, 8, seed), lags="auto")
    assert record["lags"] == 0 and record["column_names"] == record["point_names"]
    evidence = record["lags_evidence"]
    assert [e["pacf_points"] for e in evidence] == [None, 0, 0, 0, 0]
    # A persistent fault shows in every lagged copy, so more lags catch more
    # of it even here; that is averaging, not dynamics, and is not taken.
    assert evidence[4]["held_out_detection"] > evidence[0]["held_out_detection"]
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
    assert [e["lags"] for e in record["lags_evidence"]] == [0, 1, 2, 3]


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
        assert "lags rule  auto: L = 2: partial autocorrelation counts up to lag 2" in text
        assert re.search(r"L\s+PACF POINTS\s+K\s+FACTOR\s+HELD-OUT FA\s+DETECTION\s+CANDIDATE", text)
        assert len(re.findall(r"^\s+[0-4]  ", text, flags=re.M)) >= 5
    assert main([*argv, "some", "--version", "v-2"]) == 2
    assert "--lags: 'some' is not an integer (or 'auto')" in capsys.readouterr().err
