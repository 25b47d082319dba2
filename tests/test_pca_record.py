"""The result record built natively (the namespace's `np` is NumPy itself)
against the same record built through NumPy (`np` rebound to a stand-in
that forwards to NumPy): the same values, types and warnings, and R equal to
rounding."""

import traceback
import types
import warnings

import numpy as np
import pytest

import quorvel
from test_pca_native import faulty_window

R_TOLERANCE = 1e-13  # relative; the two roads sum the agreement score's products in other orders


def numpy_road(monkeypatch):
    """Rebinds `np` to a forwarding stand-in, which sends the record stage down the NumPy road."""
    stand_in = types.SimpleNamespace(**{name: getattr(np, name) for name in dir(np) if not name.startswith("__")})
    monkeypatch.setattr(quorvel, "np", stand_in)


def records(monkeypatch, model, lock, window):
    native = quorvel.pca(model, lock, window)
    with monkeypatch.context() as patch:
        numpy_road(patch)
        host = quorvel.pca(model, lock, window)
    return native, host


def outcome(call):
    """(what was reported, the record): the warnings' texts, or the error with its line in quorvel."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            record = call()
        except Exception as error:  # noqa: BLE001 - compared between the roads
            lines = [f.lineno for f in traceback.extract_tb(error.__traceback__) if f.filename == "quorvel"]
            return (type(error), str(error), lines), None
    return [str(w.message) for w in caught], record


def shares_objects(record):
    """Whether reconData holds sampleData's own float objects: only the native road does that."""
    return any(a is b for raw, rec in zip(record["sampleData"], record["reconData"]) for a, b in zip(raw, rec))


def assert_same(native, host):
    assert shares_objects(native) and not shares_objects(host)
    assert list(native) == list(host)
    for key in ("sampleData", "reconData", "errorData", "paraState"):
        assert native[key] == host[key], key  # exactly: the same operations on the same values
        assert all(type(x) is float for row in native[key] for x in row)
    assert native["SPE"] == host["SPE"] and all(type(x) is np.float64 for x in native["SPE"])
    assert type(native["R"]) is float
    assert native["R"] == pytest.approx(host["R"], rel=R_TOLERANCE, abs=0)


@pytest.mark.parametrize(
    "layout, lock",
    [("C", []), ("F", []), ("C", [1]), ("strided", [0, 3])],
)
def test_native_record_equals_the_numpy_road(monkeypatch, layout, lock):
    model, data = faulty_window(9)
    if layout == "F":
        data = np.asfortranarray(data)  # as a history matrix arrives, transposed
    elif layout == "strided":
        data = np.repeat(data, 2, axis=1)[:, ::2]
    native, host = records(monkeypatch, model, lock, data)
    assert_same(native, host)
    flagged = np.array(native["paraState"]).any(axis=1)
    assert flagged.sum() > 100 and (~flagged).sum() > 100  # both reconstructed and untouched samples


def test_reconstructed_values_equal_to_the_raw_ones_share_their_objects(monkeypatch):
    model, data = faulty_window(9)
    native, host = records(monkeypatch, model, [], data)
    pairs = [(a, b) for raw, rec in zip(native["sampleData"], native["reconData"]) for a, b in zip(raw, rec)]
    equal = [(a, b) for a, b in pairs if a == b]
    assert len(equal) > len(pairs) // 4
    assert all(a is b for a, b in equal)  # one object for both tables: nothing a caller can tell apart


@pytest.mark.parametrize(
    "change",
    [
        "std as an integer array",
        "mean with an integer",
        "window of float32",
        "window as a list",
        "window as a subclass",
        "a zero column",
        "an infinite value",
    ],
)
def test_what_the_native_road_leaves_to_numpy_gives_numpy_s_answer(monkeypatch, change):
    model, data = faulty_window(9)
    window = data
    if change == "std as an integer array":
        model = dict(model, Train_X_std=np.maximum(np.round(model["Train_X_std"]), 1).astype(np.int64))
    elif change == "mean with an integer":
        model = dict(model, Train_X_mean=[10] + model["Train_X_mean"][1:])
    elif change == "window of float32":
        window = data.astype(np.float32)
    elif change == "window as a list":
        window = data.tolist()
    elif change == "window as a subclass":

        class Window(np.ndarray):
            pass

        window = data.view(Window)
    elif change == "a zero column":
        model = dict(model, Train_X_mean=[0.0] + model["Train_X_mean"][1:])
        window = data.copy()
        window[:, 0] = 0.0
    elif change == "an infinite value":
        window = data.copy()
        window[5, 2] = np.inf
    native = outcome(lambda: quorvel.pca(model, [], window))
    with monkeypatch.context() as patch:
        numpy_road(patch)
        host = outcome(lambda: quorvel.pca(model, [], window))
    assert native[0] == host[0]  # the same warnings, or the same error at the same line
    if native[1] is None:
        return
    native, host = native[1], host[1]
    assert not shares_objects(native)  # the NumPy road was taken
    assert list(native) == list(host)
    for key in ("sampleData", "reconData", "errorData", "paraState", "SPE"):
        np.testing.assert_array_equal(np.array(native[key], dtype=float), np.array(host[key], dtype=float))
    np.testing.assert_equal(native["R"], host["R"])  # the same road: the same bits, NaN included
