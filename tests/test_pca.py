"""`pca`: standardisation, statistic matrices, the per-sample diagnosis with
stand-in routines, the result record and the failures."""

import copy

import numpy as np
import pytest

import quorvel
from helpers import make_model, module_entry


def combined_index(model, X):
    """φ written out independently: T²/T2CUL + SPE/QCUL per sample."""
    Z = (X - np.array(model["Train_X_mean"])) / np.array(model["Train_X_std"])
    P = np.array(model["featVec"])[:, :model["K"]]
    lam = np.array(model["featValue"])[:model["K"]]
    scores = Z @ P
    t2 = (scores ** 2 / lam).sum(1)
    residual = Z - scores @ P.T
    return t2 / model["T2CUL_99"] + (residual ** 2).sum(1) / model["QCUL_99"]


class StandIns:
    """Stand-in routines that record what `pca` passes them."""

    def __init__(self, last_row, r_answer=None, r_l_answer=None):
        self.last_row = np.asarray(last_row, dtype=float)
        self.r_answer = r_answer
        self.r_l_answer = r_l_answer
        self.calls = []

    def Lars(self, *args, **kwargs):
        self.calls.append(("Lars", args, kwargs))
        beta = np.zeros((2, len(self.last_row)))
        beta[-1] = self.last_row
        return beta, np.zeros(2)

    def recon_fault_diagnosis_r(self, *args, **kwargs):
        self.calls.append(("r", args, kwargs))
        return self.r_answer if self.r_answer is not None else ([], [])

    def recon_fault_diagnosis_r_l(self, *args, **kwargs):
        self.calls.append(("r_l", args, kwargs))
        if self.r_l_answer is not None:
            return self.r_l_answer
        return self.last_row * 0.5, args[2]

    def install(self, monkeypatch):
        for name in ("Lars", "recon_fault_diagnosis_r", "recon_fault_diagnosis_r_l"):
            monkeypatch.setattr(quorvel, name, getattr(self, name))
        return self

    def routines(self):
        return [c[0] for c in self.calls]


@pytest.mark.parametrize("m, para_length", [(4, 1), (6, 1), (7, 2), (11, 2), (12, 3), (15, 3)])
@pytest.mark.parametrize("extra", [-99, 0, 1])  # no candidate, para_length candidates, one more
def test_branch_rules(monkeypatch, m, para_length, extra):
    count = 0 if extra == -99 else para_length + extra
    row = np.zeros(m)
    # `count` contributions, none of them zero, of both signs.
    where = np.arange(count) * 2 % m if count <= m // 2 else np.arange(count)
    row[where] = np.linspace(1, 2, count) * (-1) ** np.arange(count)
    assert int((np.abs(row) > 0).sum()) == count
    model, X = make_model(m)
    stand_ins = StandIns(row).install(monkeypatch)
    result = quorvel.pca(model, [], X[:2])
    expected = ["Lars"] + (["r"] if count > para_length else ["r_l"] if count else [])
    assert stand_ins.routines() == expected * 2
    positions = np.flatnonzero(np.abs(row) > 0)
    if count > para_length:
        _, args, kwargs = stand_ins.calls[1]
        assert len(args) == 7 and kwargs == {"rbc": None}
        assert [(int(p), float(v)) for p, v in args[3]] == [(int(p), abs(row[p])) for p in positions]
        assert args[4] is model and args[5] is True
        # The list answer keeps the least-angle estimate and flags every candidate.
        assert result["paraState"][0] == [1.0 if j in positions else 0.0 for j in range(m)]
    elif count:
        _, args, kwargs = stand_ins.calls[1]
        assert len(args) == 3 and kwargs == {} and list(args[2]) == list(positions)
    else:
        assert result["paraState"] == [[0.0] * m] * 2


def test_arguments_handed_to_the_routines(monkeypatch):
    model, X = make_model(5)
    lock = [1]
    stand_ins = StandIns([0, 1.0, 0, 0.5, 0]).install(monkeypatch)
    quorvel.pca(model, lock, X[:3])
    name, args, kwargs = stand_ins.calls[0]
    X_Fai, Y, D_Fai, DIAG_Fai, max_steps, limit, locked = args
    assert kwargs == {} and max_steps == 50000 and limit == model["Kesi_99"] and locked is lock
    Z = (X[:3] - model["Train_X_mean"]) / model["Train_X_std"]
    np.testing.assert_allclose(Y, Z[0])
    np.testing.assert_array_equal(D_Fai, np.array(model["featVec"]))
    np.testing.assert_allclose(X_Fai.T @ X_Fai, D_Fai @ DIAG_Fai @ D_Fai.T, atol=1e-12)
    _, r_args, _ = stand_ins.calls[1]
    np.testing.assert_allclose(r_args[1], D_Fai @ DIAG_Fai @ D_Fai.T, atol=1e-12)
    P = np.array(model["featVec"])[:, :model["K"]]
    C = np.eye(5) - P @ P.T
    np.testing.assert_allclose(r_args[6], C @ C.T, atol=1e-12)


def test_worked_example_of_the_weights(monkeypatch):
    model = {"Train_X_mean": [0.0] * 3, "Train_X_std": [1.0] * 3, "featValue": [4, 1, 0.5],
             "featVec": np.eye(3).tolist(), "K": 1, "T2CUL_99": 2, "QCUL_99": 0.25, "Kesi_99": 1.0}
    stand_ins = StandIns([0, 0, 0]).install(monkeypatch)
    result = quorvel.pca(model, [], np.array([[2.0, 1.0, 0.5]]))
    DIAG_Fai = stand_ins.calls[0][1][3]
    np.testing.assert_allclose(np.diag(DIAG_Fai), [0.125, 4, 4])
    assert float(result["SPE"][0]) == pytest.approx(4 / 8 + 1 / 0.25 + 0.25 / 0.25)


def test_sign_kept_in_the_fault_vector(monkeypatch):
    model, X = make_model(4)
    stand_ins = StandIns([0, -0.5, 0, 2]).install(monkeypatch)
    result = quorvel.pca(model, [], X[:1])
    assert [(int(p), float(v)) for p, v in stand_ins.calls[1][1][3]] == [(1, 0.5), (3, 2.0)]
    assert result["paraState"] == [[0.0, 1.0, 0.0, 1.0]]
    error = np.array(result["errorData"])[:, 0]
    np.testing.assert_allclose(error, np.array([0, -0.5, 0, 2]) * model["Train_X_std"], atol=1e-9)


def test_estimate_outside_its_positions_is_dropped(monkeypatch):
    model, X = make_model(6)
    estimate = np.array([0.0, 3.0, 0.0, 0.0, 7.0, 0.0])
    stand_ins = StandIns([0, 1.0, 0, 0, 0, 0], r_l_answer=(estimate, [1])).install(monkeypatch)
    result = quorvel.pca(model, [], X[:1])
    assert stand_ins.routines() == ["Lars", "r_l"]
    assert result["paraState"] == [[0.0, 1.0, 0.0, 0.0, 0.0, 0.0]]
    np.testing.assert_allclose(np.array(result["errorData"])[:, 0], [0, 3.0 * model["Train_X_std"][1], 0, 0, 0, 0],
                               atol=1e-9)


def test_reconstruction_answer_replaces_the_estimate(monkeypatch):
    model, X = make_model(4)
    stand_ins = StandIns([0, 1.0, 0, 2.0], r_answer=(np.array([[0.0], [0.0], [0.0], [4.0]]), np.array([3])))
    stand_ins.install(monkeypatch)
    result = quorvel.pca(model, [], X[:1])
    assert result["paraState"] == [[0.0, 0.0, 0.0, 1.0]]
    np.testing.assert_allclose(np.array(result["errorData"])[:, 0], [0, 0, 0, 4.0 * model["Train_X_std"][3]],
                               atol=1e-9)


def test_record_without_flags(monkeypatch):
    model, X = make_model(5)
    StandIns([0.0] * 5).install(monkeypatch)
    data = X[:3]
    result = quorvel.pca(model, [], data)
    assert list(result) == ["sampleData", "reconData", "errorData", "R", "SPE", "paraState"]
    assert result["sampleData"] == data.T.tolist()
    np.testing.assert_allclose(result["reconData"], data.T, rtol=1e-12)
    np.testing.assert_allclose(result["errorData"], 0, atol=1e-9)
    assert type(result["R"]) is float and result["R"] == pytest.approx(1.0)
    assert all(type(v) is np.float64 for v in result["SPE"])
    np.testing.assert_allclose(result["SPE"], combined_index(model, data), rtol=1e-10)
    assert np.array(result["paraState"]).shape == (3, 5)


def test_inputs_are_left_unchanged(monkeypatch):
    model, X = make_model(6)
    StandIns([0, 1.0, 0, 0, 2.0, 0]).install(monkeypatch)
    before_model, before_data, lock = copy.deepcopy(model), X[:4].copy(), [2]
    data = X[:4].copy()
    quorvel.pca(model, lock, data)
    assert model == before_model and lock == [2]
    np.testing.assert_array_equal(data, before_data)


@pytest.mark.parametrize("n, printed", [(1051, ""), (1052, "aaa\n")])
def test_progress_line_on_long_windows(monkeypatch, capsys, n, printed):
    model, X = make_model(3)
    StandIns([0.0] * 3).install(monkeypatch)
    data = np.resize(X, (n, 3))
    quorvel.pca(model, [], data)
    assert capsys.readouterr().out == printed


def test_parameters_by_keyword(monkeypatch):
    model, X = make_model(3)
    StandIns([0.0] * 3).install(monkeypatch)
    result = quorvel.pca(Data_origin=X[:2], model=model, LockVariable=[])
    assert len(result["SPE"]) == 2


def without(model, key):
    return {k: v for k, v in model.items() if k != key}


def with_values(model, **changes):
    return {**model, **changes}


BASE, BASE_X = make_model(3, K=1)
ROWS = BASE_X[:4]

FAILURES = [
    # model, data, exception, line
    (without(BASE, "Train_X_mean"), ROWS, KeyError, 97),
    (without(without(BASE, "Train_X_mean"), "featValue"), ROWS, KeyError, 97),
    (without(BASE, "Train_X_std"), ROWS, KeyError, 97),
    (without(BASE, "featValue"), ROWS, KeyError, 98),
    (without(BASE, "featVec"), ROWS, KeyError, 99),
    (without(BASE, "K"), ROWS, KeyError, 100),
    (without(BASE, "T2CUL_99"), ROWS, KeyError, 143),
    (without(BASE, "QCUL_99"), ROWS, KeyError, 144),
    (without(BASE, "Kesi_99"), ROWS, KeyError, 152),
    (BASE, BASE_X[:4, :2], ValueError, 97),
    (BASE, BASE_X[:4].tolist(), TypeError, 97),
    (with_values(BASE, K=1.0), ROWS, TypeError, 102),
    (with_values(BASE, featValue=[1.0, 2.0]), ROWS, ValueError, 116),
    (with_values(BASE, featValue=[0.0, 1.0, 1.0]), ROWS, np.linalg.LinAlgError, 145),
    (with_values(BASE, QCUL_99=0.0), ROWS, np.linalg.LinAlgError, 145),
    (with_values(BASE, QCUL_99=-1.0), ROWS, np.linalg.LinAlgError, 147),
    (BASE, ROWS[0], IndexError, 156),
    (BASE, np.zeros((0, 3)), ValueError, 197),
]


@pytest.mark.parametrize("model, data, error, line", FAILURES)
def test_failures(monkeypatch, model, data, error, line):
    StandIns([0.0] * 3).install(monkeypatch)
    with pytest.raises(error) as excinfo:
        quorvel.pca(model, [], data)
    assert module_entry(excinfo) == ("quorvel.pca", line)


def test_missing_keys_are_reported_in_reading_order(monkeypatch):
    StandIns([0.0] * 3).install(monkeypatch)
    with pytest.raises(KeyError, match="Train_X_mean"):
        quorvel.pca(without(without(BASE, "Train_X_mean"), "featValue"), [], ROWS)


def test_empty_window_with_one_variable():
    model = {"Train_X_mean": [0.0], "Train_X_std": [1.0], "featValue": [1.0], "featVec": [[1.0]], "K": 1,
             "T2CUL_99": 1.0, "QCUL_99": 1.0, "Kesi_99": 1.0}
    with pytest.raises(ZeroDivisionError) as excinfo:
        quorvel.pca(model, [], np.zeros((0, 1)))
    assert module_entry(excinfo) == ("quorvel.pca", 207)


def boom(*args, **kwargs):
    raise RuntimeError("routine failed")


ROUTINE_FAILURES = [
    # last row from Lars, replacement for one routine, exception, message, line
    ([0, 0, 0], {"Lars": boom}, RuntimeError, "routine failed", 174),
    ([0, 0, 0], {"Lars": lambda *a: (np.zeros((1, 3)), 1, 2)}, ValueError,
     "too many values to unpack (expected 2)", 174),
    ([0, 0, 0], {"Lars": lambda *a: (np.zeros((1, 3)),)}, ValueError, "need more than 1 value to unpack", 174),
    ([0, 0, 0], {"Lars": lambda *a: ()}, ValueError, "need more than 0 values to unpack", 174),
    ([0, 0, 0], {"Lars": lambda *a: iter([np.zeros((1, 3))])}, ValueError, "need more than 1 value to unpack", 174),
    ([0, 0, 0], {"Lars": lambda *a: 5}, TypeError, None, 174),
    ([0, 0, 0], {"Lars": lambda *a: (np.zeros(3), None)}, IndexError, None, 175),
    ([1.0, 1.0, 0], {"recon_fault_diagnosis_r": boom}, RuntimeError, "routine failed", 184),
    ([1.0, 1.0, 0], {"recon_fault_diagnosis_r": lambda *a, **k: 7}, TypeError, None, 186),
    ([1.0, 1.0, 0], {"recon_fault_diagnosis_r": lambda *a, **k: (np.zeros(3),)}, IndexError, None, 187),
    ([1.0, 1.0, 0], {"recon_fault_diagnosis_r": lambda *a, **k: (np.zeros(2), [0])}, ValueError, None, 187),
    ([1.0, 1.0, 0], {"recon_fault_diagnosis_r": lambda *a, **k: ("text", [0])}, AttributeError, None, 187),
    ([1.0, 0, 0], {"recon_fault_diagnosis_r_l": boom}, RuntimeError, "routine failed", 189),
    ([1.0, 0, 0], {"recon_fault_diagnosis_r_l": lambda *a: ([0.0, 0.0, 0.0], [0])}, AttributeError, None, 190),
    ([1.0, 0, 0], {"recon_fault_diagnosis_r_l": lambda *a: (np.zeros(3), [5])}, IndexError, None, 191),
]


@pytest.mark.parametrize("row, replacement, error, message, line", ROUTINE_FAILURES)
def test_routine_failures(monkeypatch, row, replacement, error, message, line):
    StandIns(row).install(monkeypatch)
    for name, routine in replacement.items():
        monkeypatch.setattr(quorvel, name, routine)
    with pytest.raises(error) as excinfo:
        quorvel.pca(BASE, [], ROWS)
    if message is not None:
        assert str(excinfo.value) == message
    assert module_entry(excinfo) == ("quorvel.pca", line)


@pytest.mark.parametrize("dtype, element", [(np.float64, float), (np.int64, int)])
def test_record_lists_are_plain_numbers(monkeypatch, dtype, element):
    model = {"Train_X_mean": [0.0, 0.0], "Train_X_std": [1.0, 2.0], "featValue": [1.5, 0.5],
             "featVec": np.eye(2).tolist(), "K": 1, "T2CUL_99": 5.0, "QCUL_99": 5.0, "Kesi_99": 50.0}
    StandIns([0.0, 0.0]).install(monkeypatch)
    data = np.array([[0, -0.0], [3, 4], [-2, 1]], dtype=dtype)
    result = quorvel.pca(model, [], data)
    assert result["sampleData"] == data.T.tolist()
    assert all(type(v) is element for column in result["sampleData"] for v in column)
    assert all(type(v) is float for key in ("reconData", "errorData", "paraState") for row in result[key] for v in row)
    if dtype is np.float64:
        assert np.copysign(1.0, result["sampleData"][1][0]) == -1.0


class RecordingNumpy:
    """`np` as a caller may rebind it: records each attribute looked up, and
    fails at the lookup numbered `fail_at` (counted from 0)."""

    def __init__(self, fail_at=None):
        self.names = []
        self.fail_at = fail_at

    def __getattr__(self, name):
        if len(self.names) == self.fail_at:
            raise LookupError(f"stand-in fails at {name}")
        self.names.append(name)
        return getattr(np, name)


def statement_lookups(n, m, per_sample):
    """The (line, name) of every lookup of `np` that the statements make, in
    their order, for a window of n samples and m variables."""
    before = [(98, "array"), (99, "array"), (116, "eye"), (116, "dot"), (145, "linalg"), (145, "diag"),
              (147, "dot"), (147, "linalg"), (156, "zeros"), (156, "array"), (156, "array")]
    sample = [(172, "dot"), (182, "where")] if per_sample else []
    column = [(205, "array"), (206, "dot"), (206, "sqrt"), (206, "sum"), (206, "sqrt"), (206, "sum")]
    after = [(194, "array"), (198, "add"), (198, "multiply")] + column * m + [(208, "transpose"), (208, "array")]
    return before + sample * n + after


# The host's road runs every statement through the namespace; on the native
# road the recon routines are the project's own, and the per-sample steps
# run in the module without looking anything up.  Either way nothing is
# looked up that no statement names, such as helper arrays of the record.
ROADS = {
    "host": lambda monkeypatch: StandIns([0.0, 1.5, 0.0, -0.5]).install(monkeypatch),
    "native": lambda monkeypatch: None,
}


@pytest.mark.parametrize("road", sorted(ROADS))
def test_a_rebound_np_sees_the_statements_lookups_in_order(monkeypatch, road):
    ROADS[road](monkeypatch)
    model, X = make_model(4)
    recording = RecordingNumpy()
    monkeypatch.setattr(quorvel, "np", recording)
    quorvel.pca(model, [], X[:3])
    assert recording.names == [name for _, name in statement_lookups(3, 4, road == "host")]


@pytest.mark.parametrize("road", sorted(ROADS))
def test_a_stand_in_failing_at_each_lookup_reports_its_statement(monkeypatch, road):
    ROADS[road](monkeypatch)
    model, X = make_model(4)
    expected = statement_lookups(2, 4, road == "host")
    for k, (line, name) in enumerate(expected):
        monkeypatch.setattr(quorvel, "np", RecordingNumpy(fail_at=k))
        with pytest.raises(LookupError, match=f"fails at {name}$") as excinfo:
            quorvel.pca(model, [], X[:2])
        assert module_entry(excinfo) == ("quorvel.pca", line), (k, name)
