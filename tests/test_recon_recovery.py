"""Fault isolation end to end on a synthetic latent-variable process.

A PCA model is trained on normal data of a 16-variable process driven by
three latent factors; bias faults of known size are then added to one or two
variables of fresh data, and every sample goes through the same per-sample
pass as pca (Lars, then one of the reconstruction routines by the number of
candidates).  The right variables must be flagged in most faulty samples,
the reconstructed fault sizes must match the bias, normal data must raise few
flags, and locked variables none.
"""

import numpy as np
import pytest

import recon
import recon_reference as ref

ROUTINES = (recon.Lars, recon.recon_fault_diagnosis_r, recon.recon_fault_diagnosis_r_l)
M = 16
# Of the samples flagged on exactly the faulty set, 90 % estimate each bias
# within this many standard deviations (noise alone moves it by about 0.1).
SIZE_TOLERANCE = 0.5


@pytest.fixture(scope="module")
def plant():
    rng = np.random.default_rng(2024)
    P = rng.normal(size=(3, M))
    T = rng.normal(size=(2400, 3)) * [3.0, 2.0, 1.0]
    X = T @ P + 0.3 * rng.normal(size=(2400, M))
    model = ref.train_model(X[:2000])
    return model, X[2000:]


def run(model, raw, locked=()):
    return ref.diagnose(model, ref.standardise(model, raw), list(locked), *ROUTINES)


def test_normal_data_raises_few_flags(plant):
    model, fresh = plant
    flags, faults, phis = run(model, fresh)
    # A sample is flagged only when it is over the limit: about 1 % of normal data.
    assert np.all(flags.any(axis=1) == (phis > model["Kesi_99"]))
    assert flags.any(axis=1).mean() < 0.05


@pytest.mark.parametrize(
    "faulty, bias",
    [([5], [4.0]), ([12], [-6.0]), ([2, 11], [5.0, -6.0]), ([0, 9], [4.0, 4.0])],
    ids=["one variable +4", "one variable -6", "two variables +5 -6", "two variables +4 +4"],
)
def test_bias_faults_are_isolated_and_sized(plant, faulty, bias):
    model, fresh = plant
    std = np.array(model["Train_X_std"])
    raw = fresh.copy()
    raw[:, faulty] += np.array(bias) * std[faulty]
    flags, faults, phis = run(model, raw)

    flagged = [set(np.flatnonzero(row)) for row in flags]
    exact = np.array([s == set(faulty) for s in flagged])
    assert np.mean([set(faulty) <= s for s in flagged]) >= 0.95
    assert exact.mean() >= 0.8
    error = faults[exact][:, faulty] - np.array(bias)
    assert np.all(np.percentile(np.abs(error), 90, axis=0) < SIZE_TOLERANCE)
    # The fault vector is zero off the flagged variables.
    assert np.all(faults[flags == 0] == 0)


def test_locked_variable_is_never_flagged(plant):
    model, fresh = plant
    std = np.array(model["Train_X_std"])
    raw = fresh.copy()
    raw[:, 5] += 6.0 * std[5]
    flags, faults, phis = run(model, raw, locked=[5, 8])
    assert np.all(flags[:, [5, 8]] == 0)
    assert np.all(faults[:, [5, 8]] == 0)
    assert flags.any(axis=1).mean() > 0.9  # the fault is still seen, and blamed on other variables


def test_missing_value_marks_one_sample_unknown(plant):
    model, fresh = plant
    raw = fresh[:5].copy()
    raw[2, 7] = np.nan
    flags, faults, phis = run(model, raw)
    assert np.all(flags[2] == 0) and np.all(np.isnan(faults[2]))
    assert np.isfinite(faults[[0, 1, 3, 4]]).all()
