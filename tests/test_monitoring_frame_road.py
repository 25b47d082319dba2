"""score_window's frame, built from whole blocks and skipping the steps a
window gives no work, against a plain reference written here: the same
rules step by step, every step run, the frame made from a dict of columns.
Same frame (columns, order, dtypes, index, values bit for bit, attrs), same
warnings, on a table of windows."""

import warnings

import numpy as np
import pandas as pd
import pytest

import _quorvel_arrays
import morvain
from morvain.monitored import monitored_model
from quorvel_services.monitoring import result_frame, score_window, window_statistics
from quorvel_services.monitoring import window as window_module
from quorvel_services.monitoring.partial import estimates_frame, partial_samples, warn_partial
from quorvel_services.monitoring.quality import DataQualityWarning, check_quality, warn_missing

POINTS = ["a", "b", "c", "d", "e", "f"]
W = np.random.default_rng(5).normal(size=(2, 6))


def plant(n, seed):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(n, 2)) @ W * 3 + 0.4 * rng.normal(size=(n, 6)) + 20


def reference(model, frame, max_missing=0.5):
    """The scored frame and warnings, every step taken for every window."""
    model = monitored_model(model)
    for extra in (c for c in frame.columns if c not in model.points):  # one at most here
        warnings.warn(f"the window's column {extra!r} is not a point of the model and was ignored (its points: "
                      f"{', '.join(model.points)})", DataQualityWarning)
    raw = frame[list(model.points)].to_numpy(dtype=float)
    index = pd.DatetimeIndex(frame.index, freq=None, name="time")
    check_quality(raw, index, model.points)
    L, m = model.lags, len(model.points)
    n = max(len(raw) - L, 0)
    augmented = np.hstack([raw[L - j:len(raw) - j] for j in range(L + 1)]) if L else raw
    out_index = index[L:]
    finite_base = np.isfinite(raw).all(axis=1)
    complete = np.isfinite(augmented).all(axis=1)
    partial = partial_samples(model.record, augmented, complete, max_missing)
    unscored = ~finite_base
    unscored[L:] &= ~partial.rows
    if unscored.any():
        warn_missing(raw, index, model.points, ~unscored)
    warn_partial(out_index, partial, model.points)
    T2, Q, phi = np.full(n, np.nan), np.full(n, np.nan), np.full(n, np.nan)
    flags, contrib = np.zeros((n, model.columns), dtype=np.int64), np.full((n, model.columns), np.nan)
    scorable = complete | partial.rows
    rows = np.flatnonzero(scorable)
    if rows.size:
        good = np.ascontiguousarray(partial.filled) if rows.size == n else partial.filled[rows]
        with np.errstate(all="ignore"), morvain.blas.blas_threads(2.0 * model.columns**3):
            phi[rows], good_flags = _quorvel_arrays.pca_arrays(model.record, list(model.locked), good)
        flags[rows] = good_flags != 0
        with np.errstate(all="ignore"):
            statistics = window_statistics(model.record, good)
        T2[rows], Q[rows], contrib[rows] = statistics["T2"], statistics["Q"], statistics["contributions"]
    overflow = scorable & ~(np.isfinite(T2) & np.isfinite(Q) & np.isfinite(phi))
    if overflow.any():
        T2[overflow], Q[overflow], phi[overflow] = np.nan, np.nan, np.nan
        flags[overflow], contrib[overflow] = 0, np.nan
        warnings.warn(
            f"{int(overflow.sum())} of {n} samples hold values too large to score (T², Q or phi overflows) and are "
            f"not scored (status 'overflow'), the first at {out_index[int(np.flatnonzero(overflow)[0])]}",
            DataQualityWarning)
    scored = scorable & ~overflow
    limit = float(model.record["Kesi_99"])
    estimated = partial.rows & ~overflow
    if estimated.any():
        limit = np.where(estimated, partial.limits, limit)
        gone = partial.missing & estimated[:, None]
        flags[gone], contrib[gone] = 0, np.nan
        flags[estimated & ~(phi > limit)] = 0
    status = np.select([scored & ~partial.rows, estimated, overflow], ["ok", "partial", "overflow"], "missing")
    flags, contrib = flags.reshape(n, L + 1, m).max(axis=1), contrib.reshape(n, L + 1, m).sum(axis=1)
    columns = {"T2": T2, "Q": Q, "phi": phi, "limit": np.broadcast_to(limit, (n,)).astype(float),
               "alarm": np.where(scored, phi > limit, False),
               "status": pd.Series(status.tolist(), index=out_index, dtype=str)}
    for j, name in enumerate(model.points):
        columns[f"flag:{name}"] = flags[:, j]
        columns[f"contrib:{name}"] = contrib[:, j]
    expected = pd.DataFrame(columns, index=out_index)
    if estimated.any():
        partial.rows = estimated
        expected.attrs["estimates"] = estimates_frame(out_index, partial, model.points)
    return expected


def window(values, columns=POINTS):
    return pd.DataFrame(values, columns=columns, index=pd.date_range("2026-05-01", periods=len(values), freq="min"))


def faulty(values):
    values = values.copy()
    values[100:160, 1] += 6
    values[200:240, [0, 4]] -= 5
    return values


def with_nan(values, cells):
    values = values.copy()
    for row, column in cells:
        values[row, column] = np.nan
    return values


@pytest.fixture(scope="module")
def models():
    X = plant(1500, 1)
    plain = morvain.train(X, POINTS, K=2)
    description = {"algorithm": "PCA", "para": {"Model_info": plain},
                   "pointInfo": [{"name": p, "lock": p == "c"} for p in POINTS]}
    return {"plain": plain, "locks": description, "lagged": morvain.train(X, POINTS, K=3, lags=2),
            "filtered": morvain.train(X, POINTS, K=2, filter="ewma:0.2")}


held = plant(300, 2)
held[:40, 3] = held[40, 3]  # a value held at the start, longer than any run inside
held[-30:, 5] = held[-31, 5]
overflowing = plant(300, 2)
overflowing[[10, 11], 2] = 1e300
rows_gone = plant(300, 2)
rows_gone[[5, 6, 7, 150]] = np.nan
partial_cells = with_nan(plant(300, 2), [(3, 0), (50, 2), (51, 2), (51, 3), (299, 5)])
both = with_nan(rows_gone, [(20, 1), (21, 4), (22, 4), (22, 5), (22, 0)])

CASES = [  # (name, model, values, frame maker)
    ("normal", "plain", plant(300, 2), window),
    ("faulty", "plain", faulty(plant(300, 2)), window),
    ("missing samples", "plain", rows_gone, window),
    ("partial samples", "plain", partial_cells, window),
    ("missing and partial, lagged", "lagged", both, window),
    ("partial, too many missing at 0.2", "plain", both, window),
    ("held runs", "plain", held, window),
    ("overflow", "plain", overflowing, window),
    ("overflow in a partial sample", "plain", with_nan(overflowing, [(10, 0), (40, 1)]), window),
    ("lagged", "lagged", faulty(plant(300, 2)), window),
    ("filtered", "filtered", faulty(plant(300, 2)), window),
    ("locks", "locks", faulty(plant(300, 2)), window),
    ("columns in another order, one more", "plain", faulty(plant(300, 2)),
     lambda v: window(np.c_[v, v[:, :1]], POINTS + ["extra"])[["f", "extra", "b", "a", "d", "c", "e"]]),
    ("integer columns", "plain", np.round(plant(300, 2)).astype(np.int64), window),
    ("float32 and int columns", "plain", plant(300, 2),
     lambda v: window(v).astype({"a": np.float32, "b": np.int32})),
    ("nullable float columns with gaps", "plain", partial_cells, lambda v: window(v).astype("Float64")),
    ("pyarrow double columns", "plain", plant(300, 2), lambda v: window(v).astype("double[pyarrow]")),
    ("every sample missing", "plain", np.full((20, 6), np.nan), window),
    ("one sample", "plain", plant(1, 2), window),
    ("shorter than the lags", "lagged", plant(2, 2), window),
]


def caught(score):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        frame = score()
    return frame, [(w.category, str(w.message)) for w in seen]


@pytest.mark.parametrize("pass_rows", [None, 7], ids=["one pass", "passes of 7 samples"])
@pytest.mark.parametrize("name, model, values, make", CASES, ids=[case[0] for case in CASES])
def test_the_road_gives_the_reference_frame_and_warnings(models, name, model, values, make, pass_rows, monkeypatch):
    if pass_rows:  # a long window's blocks through the native pass, and a shorter last block
        monkeypatch.setattr(window_module, "_PASS_ROWS", pass_rows)
    frame = make(values)
    max_missing = 0.2 if "0.2" in name else 0.5
    got, said = caught(lambda: score_window(models[model], frame, max_missing=max_missing))
    if "lags" in name:  # no sample has its history: the frame without rows
        full = caught(lambda: score_window(models[model], window(plant(300, 2))))[0]
        assert len(got) == 0 and got.dtypes.equals(full.dtypes)
        return
    expected, expected_said = caught(lambda: reference(models[model], frame, max_missing))
    pd.testing.assert_frame_equal(got, expected, check_exact=True, check_dtype=True, check_index_type=True,
                                  check_column_type=True, check_freq=True)
    assert got.index.freq is None and got.index.name == "time"
    for column in got.columns:  # NaN payloads and signed zeros too
        if got[column].dtype == np.float64:
            assert np.array_equal(got[column].to_numpy().view(np.int64), expected[column].to_numpy().view(np.int64))
    assert got.attrs.keys() == expected.attrs.keys()
    if "estimates" in expected.attrs:
        pd.testing.assert_frame_equal(got.attrs["estimates"], expected.attrs["estimates"], check_exact=True)
    assert said == expected_said
    got.columns.name = "renamed"  # the frames of one model share no column index
    assert caught(lambda: score_window(models[model], frame, max_missing=max_missing))[0].columns.name is None


def test_result_frame_from_parts_is_the_frame_of_its_columns():
    index = pd.date_range("2026-05-01", periods=4, freq="min", name="when")
    numbers = {"T2": [1.0, 2.0, np.nan, 4.0], "Q": np.arange(4.0), "phi": [0.5, 1.5, np.nan, 9.0], "limit": 2.0,
               "alarm": [False, False, False, True], "status": ["ok", "partial", "missing", "ok"]}
    flags = np.array([[0, 1], [0, 0], [0, 0], [1, 1]])
    contributions = np.arange(8.0).reshape(4, 2)
    columns = {"T2": numbers["T2"], "Q": numbers["Q"], "phi": numbers["phi"], "limit": np.full(4, 2.0),
               "alarm": numbers["alarm"], "status": pd.Series(numbers["status"], dtype=str, index=index)}
    for j, name in enumerate(["p", "q"]):
        columns[f"flag:{name}"], columns[f"contrib:{name}"] = flags[:, j], contributions[:, j]
    expected = pd.DataFrame(columns, index=pd.DatetimeIndex(index, freq=None, name="time"))
    got = result_frame(index, numbers, flags, contributions, ["p", "q"])
    pd.testing.assert_frame_equal(got, expected, check_exact=True, check_freq=True)
    empty = result_frame(index[:0], {k: v[:0] if isinstance(v, list) else np.zeros(0) for k, v in numbers.items()},
                         np.zeros((0, 2)), np.zeros((0, 2)), ["p", "q"])
    pd.testing.assert_frame_equal(empty, expected.iloc[:0], check_exact=True)
