"""The data-quality rules over whole arrays give the warnings of the rules as
they were first written, one run of equal values at a time (kept below as the
reference), on a table of windows and on random ones."""

import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quorvel_services.monitoring import quality
from quorvel_services.monitoring.quality import MIN_QUALITY_SAMPLES, DataQualityWarning

# --------------------------------------------------------------------------
# The reference: the rules one run at a time


def reference_check_quality(raw, index, points):
    n = raw.shape[0]
    if n < MIN_QUALITY_SAMPLES:
        return
    constant = []
    edges: dict = {}
    for j, name in enumerate(points):
        column = raw[:, j]
        finite = np.isfinite(column)
        if not np.any(finite):
            continue
        values = column[finite]
        if values.size >= MIN_QUALITY_SAMPLES and np.all(values == values[0]):
            constant.append(f"{name} = {float(values[0])!r}")
            continue
        for where, (first, last) in _reference_held_edges(column).items():
            edges.setdefault((where, first, last), []).append(name)
    if constant:
        warnings.warn(
            f"{len(constant)} point(s) hold exactly the same value over the whole window "
            f"{quality._span(index, 0, n - 1)}: {', '.join(constant)}; the historian may have no data there",
            DataQualityWarning,
        )
    for (where, first, last), names in sorted(edges.items()):
        warnings.warn(
            f"{', '.join(names)}: one value held over {last - first + 1} samples at the {where} of the window, "
            f"{quality._span(index, first, last)}, longer than any run inside it; the historian may be filling "
            "ticks outside the data it holds",
            DataQualityWarning,
        )


def _reference_runs(column):
    change = np.flatnonzero(column[1:] != column[:-1]) + 1
    starts = np.concatenate([[0], change])
    ends = np.concatenate([change - 1, [len(column) - 1]])
    return list(zip(starts.tolist(), ends.tolist()))


def _reference_held_edges(column):
    runs = _reference_runs(column)
    if len(runs) < 2:
        return {}
    inner = max((last - first + 1 for first, last in runs[1:-1]), default=1)
    found = {}
    for where, (first, last) in (("start", runs[0]), ("end", runs[-1])):
        length = last - first + 1
        if length >= MIN_QUALITY_SAMPLES and length > inner and np.isfinite(column[first]):
            found[where] = (first, last)
    return found


# --------------------------------------------------------------------------


def caught(check, raw):
    raw = np.asarray(raw, dtype=float).reshape(len(raw), -1)
    index = pd.date_range("2024-01-01", periods=raw.shape[0], freq="60s")
    points = [f"p{j}" for j in range(raw.shape[1])]
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        check(raw, index, points)
    return [(w.category, str(w.message)) for w in seen]


def assert_same_warnings(raw):
    expected = caught(reference_check_quality, raw)
    assert caught(quality.check_quality, raw) == expected
    return expected


nan, inf = np.nan, np.inf
noise = [0.3, 1.2, -0.7, 2.2, 0.1, -1.5, 0.8, 1.9, -0.2, 0.6]

CASES = {
    "two samples": [[1.0, 5.0], [1.0, 5.0]],
    "noise": np.column_stack([noise, noise[::-1]]),
    "constant": np.column_stack([noise, [4.0] * 10]),
    "constant among missing values": np.column_stack([noise, [nan, 4.0, 4.0, nan, 4.0] * 2]),
    "two equal values among missing ones": np.column_stack([noise, [nan] * 4 + [4.0, 4.0] + [nan] * 4]),
    "all missing": np.column_stack([noise, [nan] * 10]),
    "all infinite": np.column_stack([noise, [inf] * 10]),
    "held start": [[5.0]] * 4 + [[v] for v in noise[:6]],
    "held end": [[v] for v in noise[:6]] + [[5.0]] * 4,
    "held at both ends": [[5.0]] * 3 + [[v] for v in noise[:4]] + [[6.0]] * 3,
    "start run as long as an inner one": [[5.0]] * 3 + [[1.0], [7.0], [7.0], [7.0], [2.0], [3.0], [4.0]],
    "start run of two": [[5.0]] * 2 + [[v] for v in noise[:8]],
    "infinite start run": [[inf]] * 4 + [[v] for v in noise[:6]],
    "missing values break runs": [[5.0], [5.0], [nan], [5.0]] + [[v] for v in noise[:6]],
    "signed zeros are equal": [[0.0], [-0.0], [0.0]] + [[v] for v in noise[:7]],
    "two points, one edge": np.column_stack([[5.0] * 4 + noise[:6], [5.0] * 4 + noise[4:], noise]),
    "two points, two edges": np.column_stack([[5.0] * 4 + noise[:6], noise[:5] + [5.0] * 5]),
    "one change": [[1.0]] * 5 + [[2.0]] * 5,
    "a step of three and a run of four": [[1.0]] * 3 + [[2.0]] * 4 + [[3.0]] * 3,
}


@pytest.mark.parametrize("case", CASES)
def test_same_warnings_as_the_rules_one_run_at_a_time(case):
    assert_same_warnings(CASES[case])


@pytest.mark.parametrize("case, expected", [
    ("noise", 0), ("constant", 1), ("held start", 1), ("held at both ends", 2), ("two points, one edge", 1),
    ("start run as long as an inner one", 0), ("infinite start run", 0), ("all missing", 0),
])
def test_the_table_reaches_each_rule(case, expected):
    # So that the comparison above cannot pass by both sides saying nothing.
    assert len(assert_same_warnings(CASES[case])) == expected


values = st.sampled_from([0.0, -0.0, 1.0, 2.0, 2.5, nan, inf, -inf])


@settings(max_examples=300, deadline=None)
@given(st.integers(1, 6).flatmap(lambda m: st.lists(st.lists(values, min_size=m, max_size=m), min_size=0,
                                                    max_size=14)))
def test_same_warnings_on_random_windows(rows):
    if rows:
        assert_same_warnings(rows)
