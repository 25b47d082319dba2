"""A backfill of a filtered model: every window warms its filter up on the ticks before it.

The windows run apart, in other processes, so none has the filter's state
of the one before; each fetches the ticks before its first (its lead) and
runs the filter over them from the start value, which leaves the start
value a weight of at most a millionth at the window's first tick.
"""

import datetime as dt

import morvain
import numpy as np
import pandas as pd
import pytest
from scipy.signal import lfilter

from quorvel_services.backfill import read_results, run_backfill
from quorvel_services.backfill.jobs import Job
from quorvel_services.backfill.run import local_cluster
from quorvel_services.monitoring import score_span

START = dt.datetime(2024, 3, 1)
POINTS = ["a", "b", "c", "d", "e"]


def plant(n, seed):
    rng = np.random.default_rng(seed)
    t = lfilter([1.0], [1.0, -0.8], rng.normal(size=(n, 2)), axis=0)
    return t @ np.array([[1.0, 0.8, -0.5, 0.3, 0.0], [0.0, 0.4, 0.6, -0.7, 1.0]]) + 0.3 * rng.normal(size=(n, 5))


@pytest.fixture(scope="module")
def cluster():
    with local_cluster(2) as local:
        yield local


def test_the_windows_of_a_backfill_give_the_filter_of_one_span(tmp_path, cluster):
    values = plant(1440, seed=2)
    values[700:, 2] += 1.2
    times = pd.date_range(START, periods=1440, freq="min").strftime("%Y-%m-%d %H:%M:%S")
    history = tmp_path / "history"
    history.mkdir()
    pd.DataFrame({"time": times, **{p: values[:, j] for j, p in enumerate(POINTS)}}).to_csv(
        history / "plant.csv", index=False, float_format="%.17g")
    store = tmp_path / "models.sqlite"
    description = morvain.describe(morvain.train(plant(1000, seed=1), POINTS, filter="ewma:0.2"))
    morvain.save(61, "f", description, path=store)
    first, last = START + dt.timedelta(minutes=400), START + dt.timedelta(minutes=1000)
    job = Job("61", "f", first, last, 60, "test")

    result = run_backfill([job], tmp_path / "out", window_seconds=3600, source=str(history), scheduler=cluster,
                          store=store)
    assert result.complete and result.tally.done == 11
    rows = read_results(tmp_path / "out").set_index("time")
    whole = score_span(description, first, last, 60, str(history)).frame
    # the filtered index of each window starts within a millionth of the start value's gap of the whole span's
    scale = float(np.max(np.abs(whole["phi_filtered"] - description["para"]["Model_info"]["filter_start"])))
    np.testing.assert_allclose(rows["phi_filtered"], whole["phi_filtered"], rtol=0, atol=1e-6 * scale)
    assert (rows["alarm"].to_numpy() == whole["alarm"].to_numpy()).all()
    assert rows["alarm"].any() and not rows["alarm"][: "2024-03-01 11:39"].any()
