"""Lagged (dynamic) models: the augmented layout, its record, locks and storage."""

import copy

import numpy as np
import pytest

import morvain
from morvain.cli import main

BASE = ["FI101", "TI102", "PI103"]


def ar_data(n, seed):
    """Three serially correlated points driven by one AR(1) factor."""
    rng = np.random.default_rng(seed)
    t = np.zeros(n)
    for i in range(1, n):
        t[i] = 0.8 * t[i - 1] + rng.normal()
    return np.column_stack([t, -2 * t, 0.5 * t]) + 0.3 * rng.normal(size=(n, 3)) + [10, 50, -3]


@pytest.mark.parametrize(
    "L, expected",
    [
        (0, [[1, 10], [2, 20], [3, 30]]),
        (1, [[2, 20, 1, 10], [3, 30, 2, 20]]),
        (2, [[3, 30, 2, 20, 1, 10]]),
    ],
)
def test_lagged_rows_are_the_current_sample_then_older_ones(L, expected):
    out = morvain.lagged([[1, 10], [2, 20], [3, 30]], L)
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, expected)


def test_column_names_follow_the_blocks():
    assert morvain.lag_column_names(BASE, 2) == [
        "FI101", "TI102", "PI103",
        "FI101[t-1]", "TI102[t-1]", "PI103[t-1]",
        "FI101[t-2]", "TI102[t-2]", "PI103[t-2]",
    ]  # fmt: skip
    assert morvain.lag_column_names(BASE, 0) == BASE


@pytest.mark.parametrize(
    "X, L, message",
    [
        ([[1, 10], [2, 20], [3, 30]], 3, r"lags = 3 needs more than 3 rows .*; X has 3"),
        ([[1, 10]], -1, r"lags = -1 is out of range"),
        ([[1, 10]], True, r"lags must be an integer >= 0, got True"),
        ([[1, 10]], 1.0, r"lags must be an integer >= 0, got 1.0"),
        ([1, 2, 3], 1, r"X must be 2-D"),
        ([[1j, 2], [3, 4]], 0, r"complex"),
    ],
)
def test_lagged_refuses_what_it_cannot_lay_out(X, L, message):
    with pytest.raises(ValueError, match=message):
        morvain.lagged(X, L)


def test_a_lagged_model_is_a_model_of_the_augmented_columns():
    X = ar_data(300, seed=1)
    record = morvain.train(X, BASE, lags=2)
    columns = morvain.lag_column_names(BASE, 2)
    assert (record["lags"], record["point_names"], record["column_names"]) == (2, BASE, columns)
    assert record["n_train"] == 298
    plain = morvain.train(morvain.lagged(X, 2), columns)
    for key in ("Train_X_mean", "Train_X_std", "featValue", "featVec", "K", "T2CUL_99", "QCUL_99", "Kesi_99"):
        assert record[key] == plain[key], key
    assert plain["lags"] == 0 and plain["point_names"] == plain["column_names"] == columns


def test_quorvel_pca_scores_the_augmented_window_unchanged():
    import quorvel

    X = ar_data(300, seed=2)
    record = morvain.train(X, BASE, lags=1)
    window = ar_data(40, seed=3)
    result = quorvel.pca(record, [], morvain.lagged(window, 1))
    assert len(result["SPE"]) == 39 and len(result["paraState"][0]) == 6
    # phi by hand: T2 / T2CUL + SPE / QCUL on the augmented, standardised rows.
    Z = (morvain.lagged(window, 1) - record["Train_X_mean"]) / record["Train_X_std"]
    scores = Z @ np.array(record["featVec"])
    K, lam = record["K"], np.array(record["featValue"])
    phi = np.sum(scores[:, :K] ** 2 / lam[:K], axis=1) / record["T2CUL_99"]
    phi += np.sum(scores[:, K:] ** 2, axis=1) / record["QCUL_99"]
    np.testing.assert_allclose(np.array(result["SPE"], dtype=float), phi, rtol=1e-9)


@pytest.mark.parametrize(
    "n, L, message",
    [
        (12, 3, r"X has 12 rows; with lags = 3 that leaves 9 rows of 12 augmented columns, .* at least 13 "
                r"\(so at least 16 rows of X, or fewer lags\)"),
        (50, 50, r"X has 50 rows; with lags = 50 that leaves 0 rows of 153 augmented columns"),
    ],
)  # fmt: skip
def test_lags_too_many_for_the_rows_are_refused(n, L, message):
    with pytest.raises(ValueError, match=message):
        morvain.train(ar_data(n, seed=4), BASE, lags=L)


def test_a_locked_point_locks_every_lagged_copy(tmp_path):
    record = morvain.train(ar_data(300, seed=5), BASE, lags=2)
    description = morvain.describe(record, ["TI102"])
    locks = [p["name"] for p in description["pointInfo"] if p["lock"]]
    assert locks == ["TI102", "TI102[t-1]", "TI102[t-2]"]
    with pytest.raises(ValueError, match=r"locked point 'TI102\[t-1\]' is not a point of the model"):
        morvain.describe(record, ["TI102[t-1]"])

    path = tmp_path / "store.sqlite"
    morvain.save(1, "v-1", description, path=path)
    assert morvain.get_model_by_ID(1, "v-test", path=path) == description
    # pca's LockVariable is the list of locked column positions.
    assert [j for j, p in enumerate(description["pointInfo"]) if p["lock"]] == [1, 4, 7]

    half = copy.deepcopy(description)
    half["pointInfo"][4]["lock"] = False
    with pytest.raises(ValueError, match=r"item 4 \('TI102\[t-1\]'\) is not locked, but its point 'TI102' is"):
        morvain.save(1, "v-2", half, path=path)


def test_cli_trains_and_shows_a_lagged_model(tmp_path, capsys):
    csv = tmp_path / "normal.csv"
    X = ar_data(300, seed=6)
    csv.write_text("\n".join([",".join(BASE)] + [",".join(repr(v) for v in row) for row in X.tolist()]) + "\n")
    store = tmp_path / "store.sqlite"
    code = main(["train", str(csv), "--model-id", "7", "--version", "v-1", "--lags", "2", "--lock", "PI103",
                 "--store", str(store)])  # fmt: skip
    assert code == 0, capsys.readouterr().err
    entry = morvain.show(7, "v-1", path=store)
    assert entry.record == morvain.train(X, BASE, lags=2)
    assert [p["name"] for p in entry.description["pointInfo"] if p["lock"]] == ["PI103", "PI103[t-1]", "PI103[t-2]"]


def _changed(change):
    def make(record):
        record = copy.deepcopy(record)
        change(record)
        return record

    return make


@pytest.mark.parametrize(
    "make, message",
    [
        (_changed(lambda r: r.__setitem__("lags", -1)), r"'lags' = -1 is out of range"),
        (_changed(lambda r: r.__setitem__("lags", 1)), r"9 columns cannot be 2 blocks"),
        (_changed(lambda r: r.pop("column_names")), r"a lagged model \('lags' = 2\) needs 'column_names'"),
        (_changed(lambda r: r.pop("point_names")), r"needs 'point_names', the base points"),
        (_changed(lambda r: r["point_names"].pop()), r"'point_names' has 2 names for 3 columns"),
        (
            _changed(lambda r: r["column_names"].__setitem__(3, "TI102[t-1]")),
            r"'column_names' element 3 is 'TI102\[t-1\]', expected 'FI101\[t-1\]'",
        ),
    ],
)
def test_the_store_refuses_inconsistent_lag_layouts(tmp_path, make, message):
    record = morvain.train(ar_data(300, seed=7), BASE, lags=2)
    with pytest.raises(ValueError, match=message):
        morvain.save(1, "v-1", make(record), path=tmp_path / "store.sqlite")
