"""What the three recon routines accept, refuse and give back.

Bad input must raise a clear error naming the argument and what was wrong;
inputs are never written to; answers are fresh NumPy arrays.
"""

import array
import inspect
import re
import sys
import threading
import tracemalloc

import numpy as np
import pytest

import recon

M = 6
RNG = np.random.default_rng(0)
Q, _ = np.linalg.qr(RNG.normal(size=(M, M)))
WEIGHTS = np.exp(RNG.uniform(-1, 1, size=M))
X_FAI = (Q * np.sqrt(WEIGHTS)).T
PHI = X_FAI.T @ X_FAI
Y = RNG.normal(size=M) * 4
LIMIT = 0.1 * float(Y @ PHI @ Y)


def lars_args(**change):
    args = dict(X_Fai=X_FAI, Y=Y, D_Fai=Q, DIAG_Fai=np.diag(WEIGHTS), max_steps=50000, limit=LIMIT, LockVariable=[])
    args.update(change)
    return args


def r_args(**change):
    args = dict(Y=Y, Phi=PHI, limit=LIMIT, candidates=[(0, 0.5), (3, 0.2)], model={"QCUL_99": 2.0},
                use_combined=True, SPE_matrix=np.eye(M))
    args.update(change)
    return args


def r_l_args(**change):
    args = dict(Y=Y, Phi=PHI, index=[1, 4])
    args.update(change)
    return args


def shown(value):
    """How a message shows a value: its repr and its type's name, which differ
    between NumPy versions for NumPy's scalars (np.True_ (numpy.bool) against
    True (numpy.bool_))."""
    kind = type(value)
    name = kind.__name__ if kind.__module__ == "builtins" else f"{kind.__module__}.{kind.__name__}"
    return f"{value!r} ({name})"


def with_value(a, position, value):
    a = np.array(a, dtype=float)
    a[position] = value
    return a


BAD = [
    # Lars: shapes, kinds and values of the matrices.
    (recon.Lars, lars_args(X_Fai=np.ones((M, M + 1))), ValueError, "X_Fai must be 6 x 6 to match the 6 values of Y, got 6 x 7"),
    (recon.Lars, lars_args(X_Fai=np.ones(M)), ValueError, "X_Fai must be a two-dimensional array (a matrix), got 1 dimension"),
    (recon.Lars, lars_args(D_Fai=np.ones((M, M, 1))), ValueError, "D_Fai must be a two-dimensional array (a matrix), got 3 dimensions"),
    (recon.Lars, lars_args(D_Fai=np.ones((M, M + 1))), ValueError, "D_Fai must be 6 x 6 to match the 6 values of Y, got 6 x 7"),
    (recon.Lars, lars_args(D_Fai=np.asfortranarray(np.ones((M + 2, M)))), ValueError, "D_Fai must be 6 x 6 to match the 6 values of Y, got 8 x 6"),
    (recon.Lars, lars_args(DIAG_Fai=np.eye(M - 1)), ValueError, "DIAG_Fai must be 6 x 6 to match the 6 values of Y, got 5 x 5"),
    (recon.Lars, lars_args(X_Fai=with_value(X_FAI, (2, 3), np.nan)), ValueError, "X_Fai holds a non-finite value (nan) at row 2, column 3"),
    (recon.Lars, lars_args(D_Fai=with_value(Q, (0, 5), -np.inf)), ValueError, "D_Fai holds a non-finite value (-inf) at row 0, column 5"),
    (recon.Lars, lars_args(X_Fai=X_FAI.astype(complex)), TypeError, "X_Fai must hold real numbers, got an array of dtype('complex128')"),
    (recon.Lars, lars_args(X_Fai=[["a"] * M] * M), TypeError, "X_Fai must hold real numbers, got an array of dtype('<U1')"),
    (recon.Lars, lars_args(DIAG_Fai=[[1.0, None]] * 3), TypeError, "DIAG_Fai must hold real numbers, got an array of dtype('O')"),
    (recon.Lars, lars_args(X_Fai=[[1.0, 2.0], [3.0]]), ValueError, "X_Fai must be an array of numbers: setting an array element with a sequence"),
    # Lars: the sample.
    (recon.Lars, lars_args(Y=np.ones((M, M))), ValueError, "Y must be a vector, got a 6 x 6 matrix"),
    (recon.Lars, lars_args(Y=[]), ValueError, "Y must hold at least one value, got none"),
    (recon.Lars, lars_args(Y=np.ones(M + 1)), ValueError, "X_Fai must be 7 x 7 to match the 7 values of Y, got 6 x 6"),
    (recon.Lars, lars_args(Y="abcdef"), TypeError, "Y must hold real numbers, got an array of dtype('<U6')"),
    # Lars: max_steps and limit.
    (recon.Lars, lars_args(max_steps=0), ValueError, "max_steps must be an integer >= 1, got 0"),
    (recon.Lars, lars_args(max_steps=-3), ValueError, "max_steps must be an integer >= 1, got -3"),
    (recon.Lars, lars_args(max_steps=10.0), TypeError, "max_steps must be an integer, got 10.0 (float)"),
    (recon.Lars, lars_args(max_steps=True), TypeError, "max_steps must be an integer, got True (bool)"),
    (recon.Lars, lars_args(limit=0.0), ValueError, "limit must be a finite positive number, got 0"),
    (recon.Lars, lars_args(limit=-2.5), ValueError, "limit must be a finite positive number, got -2.5"),
    (recon.Lars, lars_args(limit=np.nan), ValueError, "limit must be a finite positive number, got nan"),
    (recon.Lars, lars_args(limit=np.inf), ValueError, "limit must be a finite positive number, got inf"),
    (recon.Lars, lars_args(limit=10**400), ValueError, "limit must be a finite positive number, got an integer too large for a float"),
    (recon.Lars, lars_args(limit="1.0"), TypeError, "limit must be a number, got '1.0' (str)"),
    (recon.Lars, lars_args(limit=None), TypeError, "limit must be a number, got None (NoneType)"),
    # Lars: the lock list.
    (recon.Lars, lars_args(LockVariable=[2, 6]), IndexError, "LockVariable[1] is 6, not a position of the 6 variables (0 to 5)"),
    (recon.Lars, lars_args(LockVariable=[-1]), IndexError, "LockVariable[0] is -1, not a position of the 6 variables (0 to 5)"),
    (recon.Lars, lars_args(LockVariable=np.array([1, 70])), IndexError, "LockVariable[1] is 70, not a position"),
    (recon.Lars, lars_args(LockVariable=[1.0]), TypeError, "LockVariable[0] must be an integer position, got 1.0 (float)"),
    (recon.Lars, lars_args(LockVariable=[True]), TypeError, "LockVariable[0] must be an integer position, got True (bool)"),
    (recon.Lars, lars_args(LockVariable=["1"]), TypeError, "LockVariable[0] must be an integer position, got '1' (str)"),
    (recon.Lars, lars_args(LockVariable=3), TypeError, "LockVariable must be a sequence of integer positions, got int"),
    (recon.Lars, lars_args(LockVariable=None), TypeError, "LockVariable must be a sequence of integer positions, got NoneType"),
    (recon.Lars, lars_args(LockVariable="12"), TypeError, "LockVariable must be a sequence of integer positions, got str"),
    # recon_fault_diagnosis_r
    (recon.recon_fault_diagnosis_r, r_args(Y=with_value(Y, 2, np.nan)), ValueError, "Y holds a non-finite value (nan) at position 2"),
    (recon.recon_fault_diagnosis_r, r_args(Phi=np.ones((M, 2))), ValueError, "Phi must be 6 x 6 to match the 6 values of Y, got 6 x 2"),
    (recon.recon_fault_diagnosis_r, r_args(Phi=with_value(PHI, (4, 1), np.inf)), ValueError, "Phi holds a non-finite value (inf) at row 4, column 1"),
    (recon.recon_fault_diagnosis_r, r_args(Phi=np.asfortranarray(with_value(PHI, (1, 4), np.nan))), ValueError, "Phi holds a non-finite value (nan) at row 1, column 4"),
    (recon.recon_fault_diagnosis_r, r_args(Phi=with_value(PHI, (3, 2), np.nan)[::1, ::-1][:, ::-1]), ValueError, "Phi holds a non-finite value (nan) at row 3, column 2"),
    (recon.recon_fault_diagnosis_r, r_args(limit=-1), ValueError, "limit must be a finite positive number, got -1"),
    (recon.recon_fault_diagnosis_r, r_args(candidates=[(0, 0.5), (6, 0.1)]), IndexError, "candidates[1][0] is 6, not a position of the 6 variables (0 to 5)"),
    (recon.recon_fault_diagnosis_r, r_args(candidates=[(1.5, 0.1)]), TypeError, "candidates[0][0] must be an integer position, got 1.5 (float)"),
    (recon.recon_fault_diagnosis_r, r_args(candidates=[(1, 2, 3)]), TypeError, "candidates[0] must be a (position, value) pair, got (1, 2, 3) (tuple)"),
    (recon.recon_fault_diagnosis_r, r_args(candidates=[None]), TypeError, "candidates[0] must be a (position, value) pair, got None (NoneType)"),
    (recon.recon_fault_diagnosis_r, r_args(candidates=5), TypeError, "candidates must be a sequence of (position, value) pairs, got int"),
    (recon.recon_fault_diagnosis_r, r_args(use_combined=False, model={}), KeyError, "model has no 'QCUL_99', the SPE limit needed when use_combined is false"),
    (recon.recon_fault_diagnosis_r, r_args(use_combined=False, model=None), TypeError, "model must be a mapping holding 'QCUL_99', got NoneType"),
    (recon.recon_fault_diagnosis_r, r_args(use_combined=False, model={"QCUL_99": 0}), ValueError, "model['QCUL_99'] must be a finite positive number, got 0"),
    (recon.recon_fault_diagnosis_r, r_args(use_combined=False, model={"QCUL_99": "2"}), TypeError, "model['QCUL_99'] must be a number, got '2' (str)"),
    (recon.recon_fault_diagnosis_r, r_args(use_combined=False, SPE_matrix=with_value(np.eye(M), (0, 0), np.nan)), ValueError, "SPE_matrix holds a non-finite value (nan) at row 0, column 0"),
    # recon_fault_diagnosis_r_l
    (recon.recon_fault_diagnosis_r_l, r_l_args(Y=with_value(Y, 5, -np.inf)), ValueError, "Y holds a non-finite value (-inf) at position 5"),
    (recon.recon_fault_diagnosis_r_l, r_l_args(Phi=PHI[0]), ValueError, "Phi must be a two-dimensional array (a matrix), got 1 dimension"),
    (recon.recon_fault_diagnosis_r_l, r_l_args(index=[1, 9]), IndexError, "index[1] is 9, not a position of the 6 variables (0 to 5)"),
    (recon.recon_fault_diagnosis_r_l, r_l_args(index=np.array([0.0, 1.0])), TypeError, f"index[0] must be an integer position, got {shown(np.float64(0.0))}"),
    (recon.recon_fault_diagnosis_r_l, r_l_args(index=2), TypeError, "index must be a sequence of integer positions, got int"),
    (recon.recon_fault_diagnosis_r_l, r_l_args(index=np.array([2**63], dtype=np.uint64)), IndexError, "index[0] is 9223372036854775808, not a position"),
    (recon.recon_fault_diagnosis_r_l, r_l_args(index=np.array([3, -2], dtype=np.int8)), IndexError, "index[1] is -2, not a position"),
    (recon.recon_fault_diagnosis_r_l, r_l_args(index=np.array([3, 6], dtype=np.uint16)), IndexError, "index[1] is 6, not a position of the 6 variables (0 to 5)"),
    (recon.recon_fault_diagnosis_r_l, r_l_args(index=np.array([0, 1, 2**40])[::2]), IndexError, "index[1] is 1099511627776, not a position"),
    (recon.Lars, lars_args(LockVariable=np.array([-1, 0], dtype=np.int32)), IndexError, "LockVariable[0] is -1, not a position of the 6 variables (0 to 5)"),
    (recon.recon_fault_diagnosis_r_l, r_l_args(index=np.array([[1, 2]])), TypeError, "index[0] must be an integer position, got array([1, 2]) (numpy.ndarray)"),
    (recon.recon_fault_diagnosis_r_l, r_l_args(index=np.array([True])), TypeError, f"index[0] must be an integer position, got {shown(np.True_)}"),
    (recon.recon_fault_diagnosis_r_l, r_l_args(index=b"\x01"), TypeError, "index must be a sequence of integer positions, got bytes"),
]


@pytest.mark.parametrize("routine, args, error, message", BAD, ids=[b[3][:60] for b in BAD])
def test_bad_input_is_refused_with_a_clear_message(routine, args, error, message):
    with pytest.raises(error, match="^" + re.escape(message if error is not KeyError else repr(message))):
        routine(**args)


@pytest.mark.parametrize(
    "m, flat",
    # The finiteness scan reads a matrix in blocks of 32 and of 4 values and
    # then one by one: a bad value in each kind of place, at several sizes.
    [(1, 0), (3, 8), (6, 35), (6, 32), (6, 31), (33, 0), (33, 1055), (33, 1056), (33, 1087), (33, 1088)],
)
@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_a_non_finite_value_anywhere_in_a_matrix_is_found(m, flat, bad):
    row, column = divmod(flat, m)
    Phi = np.eye(m)
    Phi[row, column] = bad
    text = "nan" if np.isnan(bad) else ("inf" if bad > 0 else "-inf")
    with pytest.raises(ValueError, match=re.escape(f"Phi holds a non-finite value ({text}) at row {row}, column {column}")):
        recon.recon_fault_diagnosis_r_l(np.ones(m), Phi, [0])
    with pytest.raises(ValueError, match=re.escape(f"X_Fai holds a non-finite value ({text}) at row {column}, column {row}")):
        recon.Lars(np.asfortranarray(Phi.T), np.ones(m), np.eye(m), np.eye(m), 50000, 1.0, [])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: recon.Lars(X_FAI, Y, Q, Q, 50000, LIMIT), "Lars() missing required argument 'LockVariable' (pos 7)"),
        (lambda: recon.Lars(X_FAI, Y, Q, Q, 50000, LIMIT, [], 1), "Lars() takes at most 7 arguments (8 given)"),
        (lambda: recon.Lars(X_FAI, Y, Q, Q, 50000, LIMIT, [], lock=[]), "Lars() got an unexpected keyword argument 'lock'"),
        (lambda: recon.Lars(X_FAI, Y, Q, Q, 50000, LIMIT, [], Y=Y), "Lars() got multiple values for argument 'Y'"),
        (lambda: recon.recon_fault_diagnosis_r(Y, PHI, LIMIT, [], {}, True), "recon_fault_diagnosis_r() missing required argument 'SPE_matrix' (pos 7)"),
        (lambda: recon.recon_fault_diagnosis_r_l(Y, Phi=PHI), "recon_fault_diagnosis_r_l() missing required argument 'index' (pos 3)"),
    ],
)
def test_calls_that_do_not_fit_the_signature(call, message):
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
        call()


def test_unused_arguments_are_not_read():
    # use_combined true: model, SPE_matrix and rbc are never looked at; false: Phi and limit are not.
    f1, S1 = recon.recon_fault_diagnosis_r(Y, PHI, LIMIT, [0, 3], object(), True, "not a matrix", rbc=object())
    f2, S2 = recon.recon_fault_diagnosis_r(Y, "not a matrix", None, [0, 3], {"QCUL_99": LIMIT}, False, PHI)
    np.testing.assert_array_equal(f1, f2)
    np.testing.assert_array_equal(S1, S2)


def test_inputs_are_never_written_and_read_only_inputs_work():
    args = lars_args(LockVariable=[1])
    frozen = {}
    for name in ("X_Fai", "Y", "D_Fai", "DIAG_Fai"):
        a = np.array(args[name], dtype=float)
        a.flags.writeable = False
        args[name] = a
        frozen[name] = a.copy()
    recon.Lars(**args)
    recon.recon_fault_diagnosis_r(args["Y"], args["X_Fai"].T @ args["X_Fai"], LIMIT, [0, 2], {}, True, None)
    recon.recon_fault_diagnosis_r_l(args["Y"], args["D_Fai"], [0, 2])
    for name, before in frozen.items():
        np.testing.assert_array_equal(args[name], before)


def test_lists_strided_views_and_other_dtypes_give_the_same_answer():
    beta, phi = recon.Lars(**lars_args(LockVariable=[4]))
    data = np.zeros((3, M, 2))
    data[1, :, 0] = Y  # a strided view, as a column of a larger table would be
    variants = [
        lars_args(X_Fai=X_FAI.tolist(), Y=Y.tolist(), LockVariable=(4,)),
        lars_args(X_Fai=np.asfortranarray(X_FAI), Y=data[1, :, 0], LockVariable=np.array([4], dtype=np.uint8)),
        lars_args(Y=Y.reshape(1, M), LockVariable=[np.int64(4)]),
        lars_args(Y=Y.reshape(M, 1), max_steps=np.int32(50000), limit=np.float32(LIMIT), LockVariable=[4]),
    ]
    for i, args in enumerate(variants):
        b, p = recon.Lars(**args)
        rtol = 1e-6 if i == 3 else 0  # limit passed in single precision
        np.testing.assert_allclose(b, beta, rtol=rtol, atol=1e-7 if rtol else 0)
        np.testing.assert_allclose(p, phi, rtol=rtol, atol=1e-7 if rtol else 0)


class Subclass(np.ndarray):
    """An array subclass: read item by item, as the subclass serves them."""


@pytest.mark.parametrize(
    "positions",
    [
        [4, 1, 4],
        (np.int16(4), 1),
        np.array([4, 1, 4]),
        np.array([4, 1], dtype=np.uint8),
        np.array([4, 1], dtype=">i4"),  # not in native byte order
        np.array([9, 4, 9, 1])[1::2],  # strided
        array.array("q", [1, 4]),
        range(1, 5, 3),
        np.array([1, 4], dtype=np.int16),
        np.array([4, 1], dtype=np.uint32),
        np.array([4, 1], dtype=np.uint64),
        np.array([4, 1]).view(Subclass),
    ],
    ids=["list", "tuple", "int64", "uint8", "big-endian", "strided", "array.array", "range", "int16", "uint32",
         "uint64", "subclass"],
)
def test_positions_of_every_integer_kind(positions):
    f, S = recon.recon_fault_diagnosis_r_l(Y, PHI, positions)
    expected_f, expected_S = recon.recon_fault_diagnosis_r_l(Y, PHI, [1, 4])
    np.testing.assert_array_equal(S, expected_S)
    np.testing.assert_array_equal(f, expected_f)


def test_answers_are_fresh_writable_arrays():
    beta, phi = recon.Lars(**lars_args())
    assert beta.flags.c_contiguous and beta.flags.writeable and beta.flags.owndata
    assert phi.ndim == 1 and phi.dtype == np.float64
    beta[-1, :] = 0.0  # pca assigns to the last row
    f, S = recon.recon_fault_diagnosis_r_l(Y, PHI, [3, 1])
    assert f.dtype == np.float64 and f.shape == (M,) and S.dtype == np.int64
    assert f.T.shape == (M,)
    f, S = recon.recon_fault_diagnosis_r(**r_args(limit=1e-9 * LIMIT))  # out of reach for two candidates
    assert type(f) is list and type(S) is list and f == [] and S == []


@pytest.mark.parametrize(
    "change, error, message",
    [
        # A finite sample's index shows a bad element of X_Fai whichever way it enters: inf * 0,
        # inf - inf, NaN; X_Fai is still reported before a bad D_Fai.
        ({"X_Fai": with_value(X_FAI, (1, 2), np.inf), "Y": with_value(Y, 2, 0.0)}, ValueError, "X_Fai holds a non-finite value (inf) at row 1, column 2"),
        ({"X_Fai": with_value(with_value(X_FAI, (1, 2), np.inf), (1, 3), -np.inf)}, ValueError, "X_Fai holds a non-finite value (inf) at row 1, column 2"),
        ({"X_Fai": with_value(X_FAI, (5, 0), np.nan), "Y": with_value(Y, 0, np.nan)}, ValueError, "X_Fai holds a non-finite value (nan) at row 5, column 0"),
        # A finite X_Fai whose index overflows: the other arguments are still checked in order.
        ({"X_Fai": X_FAI * 1e200}, ValueError, "D_Fai holds a non-finite value (nan) at row 0, column 1"),
        ({"X_Fai": X_FAI * 1e200, "D_Fai": Q, "max_steps": 0}, ValueError, "max_steps must be an integer >= 1, got 0"),
        ({"X_Fai": X_FAI * 1e200, "D_Fai": Q, "LockVariable": [7]}, IndexError, "LockVariable[0] is 7, not a position"),
        ({"X_Fai": np.ascontiguousarray(X_FAI) * 1e200, "D_Fai": Q, "limit": -1.0}, ValueError, "limit must be a finite positive number, got -1"),
    ],
)
def test_lars_reports_the_first_bad_argument_whatever_the_index(change, error, message):
    args = lars_args(D_Fai=with_value(Q, (0, 1), np.nan))
    args.update(change)
    with pytest.raises(error, match="^" + re.escape(message)):
        recon.Lars(**args)


def test_an_index_that_overflows_leaves_the_sample_undiagnosed():
    x, q, samples, limit = large_lars_args()  # large enough for a path to release the lock
    calls = [lars_args(X_Fai=X_FAI * 1e200), lars_args(X_Fai=np.ascontiguousarray(X_FAI) * 1e200),
             dict(X_Fai=x * 1e200, Y=samples[0], D_Fai=q, DIAG_Fai=q, max_steps=50000, limit=limit, LockVariable=[]),
             dict(X_Fai=x, Y=with_value(samples[0], 3, np.inf), D_Fai=q, DIAG_Fai=q, max_steps=50000, limit=limit,
                  LockVariable=[])]
    for args in calls:
        beta, phi = recon.Lars(**args)
        m = len(args["Y"])
        assert beta.shape == (1, m) and np.isnan(beta).all() and phi.shape == (1,) and np.isnan(phi[0])


def large_lars_args(m=30, seed=3):
    """A model of m variables and samples far outside its limit, so that every call walks a path."""
    rng = np.random.default_rng(seed)
    q, _ = np.linalg.qr(rng.normal(size=(m, m)))
    x = (q * np.sqrt(np.exp(rng.uniform(-1, 1, size=m)))).T
    samples = rng.normal(size=(32, m)) * 5
    limit = 0.05 * min(float(y @ x.T @ x @ y) for y in samples)
    return x, q, samples, limit


@pytest.mark.parametrize("size", ["small", "large, F-ordered", "large, C-ordered"])
def test_concurrent_calls_agree_with_serial_ones(size):
    # The large paths are walked with the interpreter lock released, the small ones with it held.
    if size == "small":
        rng = np.random.default_rng(1)
        samples = rng.normal(size=(64, M)) * 5

        def call(y):
            return recon.Lars(**lars_args(Y=y))[0]
    else:
        x, q, samples, limit = large_lars_args()
        if size.endswith("C-ordered"):
            x = np.ascontiguousarray(x)

        def call(y):
            return recon.Lars(x, y, q, q, 50000, limit, [])[0]

    serial = [call(y) for y in samples]
    assert all(len(beta) > 2 for beta in serial) or size == "small"
    results = [None] * len(samples)

    def work(part):
        for i in range(part, len(samples), 4):
            results[i] = call(samples[i])

    threads = [threading.Thread(target=work, args=(p,)) for p in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for a, b in zip(serial, results):
        np.testing.assert_array_equal(a, b)


def test_signatures():
    assert str(inspect.signature(recon.Lars)) == "(X_Fai, Y, D_Fai, DIAG_Fai, max_steps, limit, LockVariable)"
    assert str(inspect.signature(recon.recon_fault_diagnosis_r)) == (
        "(Y, Phi, limit, candidates, model, use_combined, SPE_matrix, rbc=None)"
    )
    assert str(inspect.signature(recon.recon_fault_diagnosis_r_l)) == "(Y, Phi, index)"


def test_no_reference_or_memory_leaks():
    lock = [np.int64(1), 2]
    pairs = [(np.int64(0), np.float64(0.5)), (np.int64(3), np.float64(0.2)), (np.int64(5), np.float64(0.1))]
    index = np.array([1, 4])
    watched = [X_FAI, Y, PHI, Q, lock, pairs, index, lock[0], pairs[0]]

    def calls():
        recon.Lars(X_FAI, Y, Q, Q, 50000, LIMIT, lock)
        recon.Lars(X_FAI, with_value(Y, 0, np.nan), Q, Q, 50000, LIMIT, lock)
        recon.recon_fault_diagnosis_r(Y, PHI, LIMIT, pairs, {}, True, None)
        recon.recon_fault_diagnosis_r(Y, PHI, 1e-12, pairs, {}, True, None)
        recon.recon_fault_diagnosis_r_l(Y, PHI, index)
        for routine, args, error, _ in BAD:
            try:
                routine(**args)
            except error:
                pass

    calls()  # warm caches
    before = [sys.getrefcount(o) for o in watched]
    tracemalloc.start()
    calls()
    first = tracemalloc.get_traced_memory()[0]
    for _ in range(200):
        calls()
    grown = tracemalloc.get_traced_memory()[0] - first
    tracemalloc.stop()
    assert [sys.getrefcount(o) for o in watched] == before
    # 200 rounds of some 70 calls: one leaked object of any kind per call would add ~0.5 MB.
    assert grown < 32 * 1024
    beta, phi = recon.Lars(X_FAI, Y, Q, Q, 50000, LIMIT, lock)
    assert sys.getrefcount(beta) == 2 and sys.getrefcount(phi) == 2


class Resizing:
    """A number or position whose conversion resizes an array first, as a caller's callback may."""

    def __init__(self, value, array, shape):
        self.value, self.array, self.shape = value, array, shape

    def resize(self):
        self.array.resize(self.shape, refcheck=False)  # frees the memory the array had

    def __float__(self):
        self.resize()
        return float(self.value)

    def __index__(self):
        self.resize()
        return int(self.value)

    def __bool__(self):
        self.resize()
        return bool(self.value)


class Reordering:
    """A number whose conversion turns an array to the other byte order, same values: it must then be copied."""

    def __init__(self, value, array):
        self.value, self.array = value, array

    def reorder(self):
        self.array.byteswap(inplace=True)
        self.array.dtype = self.array.dtype.newbyteorder()

    def __float__(self):
        self.reorder()
        return float(self.value)

    def __index__(self):
        self.reorder()
        return int(self.value)


@pytest.mark.parametrize("size", ["small", "large"])
def test_an_array_a_callback_turned_to_another_byte_order_is_read_as_it_is_after(size):
    # Its view is then a copy, so every view of the call is pinned, and the answer is the usual one.
    if size == "small":
        x, y, d, limit = X_FAI.copy(order="F"), Y * 3, Q, LIMIT
    else:
        x, d, samples, limit = large_lars_args()
        x, y = x.copy(order="F"), samples[0]
    expected = recon.Lars(x, y, d, d, 50000, limit, [])
    for target in ("X_Fai", "Y"):
        xs, ys = x.copy(order="F"), y.copy()
        beta, phi = recon.Lars(xs, ys, d, d, 50000, Reordering(limit, xs if target == "X_Fai" else ys), [])
        assert not (xs if target == "X_Fai" else ys).dtype.isnative
        np.testing.assert_array_equal(beta, expected[0])
        np.testing.assert_array_equal(phi, expected[1])
    phi_r = PHI.copy()
    f, S = recon.recon_fault_diagnosis_r_l(Y, phi_r, [1, Reordering(4, phi_r)])
    np.testing.assert_array_equal(f, recon.recon_fault_diagnosis_r_l(Y, PHI, [1, 4])[0])


def resized_during_reading(case):
    """The call of `case` with fresh, owned arrays, one of them resized by a callback."""
    y, x, d, phi = Y.copy(), X_FAI.copy(order="F"), Q.copy(), PHI.copy()
    big = 100_000
    calls = {
        "Lars: limit resizes Y": lambda: recon.Lars(x, y, d, d, 50000, Resizing(LIMIT, y, big), []),
        "Lars: max_steps resizes X_Fai": lambda: recon.Lars(x, y, d, d, Resizing(50000, x, (600, 600)), LIMIT, []),
        "Lars: a locked position resizes D_Fai": lambda: recon.Lars(x, y, d, d, 50000, LIMIT, [Resizing(1, d, (900, 900))]),
        "r: use_combined resizes Y": lambda: recon.recon_fault_diagnosis_r(y, phi, LIMIT, [0, 3], {}, Resizing(True, y, big), None),
        "r: a candidate resizes Phi": lambda: recon.recon_fault_diagnosis_r(y, phi, LIMIT, [(Resizing(0, phi, (700, 700)), 1.0)], {}, True, None),
        "r_l: a position resizes Y": lambda: recon.recon_fault_diagnosis_r_l(y, phi, [1, Resizing(4, y, big)]),
    }
    return calls[case]


@pytest.mark.parametrize(
    "case, message",
    [
        ("Lars: limit resizes Y", "X_Fai must be 100000 x 100000 to match the 100000 values of Y, got 6 x 6"),
        ("Lars: max_steps resizes X_Fai", "X_Fai must be 6 x 6 to match the 6 values of Y, got 600 x 600"),
        ("Lars: a locked position resizes D_Fai", "D_Fai must be 6 x 6 to match the 6 values of Y, got 900 x 900"),
        ("r: use_combined resizes Y", "Phi must be 100000 x 100000 to match the 100000 values of Y, got 6 x 6"),
        ("r: a candidate resizes Phi", "Phi must be 6 x 6 to match the 6 values of Y, got 700 x 700"),
        ("r_l: a position resizes Y", "Phi must be 100000 x 100000 to match the 100000 values of Y, got 6 x 6"),
    ],
)
def test_an_array_resized_by_caller_code_is_read_as_it_is_after(case, message):
    # The routines read numbers and positions (running __float__, __index__,
    # __bool__) before looking into any array, so the arrays are measured
    # after the callbacks: a stale view would read freed memory.
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        resized_during_reading(case)()

