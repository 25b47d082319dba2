"""The process behind the scores: a point's measured value, the model's
estimate of it, and the model's normal band.

An operator judges a contribution by the value behind it: "PRESSURE 35.99"
says how much of the index the pressure carries, not what the pressure is.
For each sample and base point this gives

- the measured value, in the point's engineering unit, as the history
  source holds it;
- the reconstructed value: the value of the point that the model finds
  most likely given the others, the reconstruction along the point's
  direction that the reconstruction-based contribution measures (Alcala and
  Qin 2009): for the standardised sample y and the combined-index matrix Φ,
  yᵢ − (Φ y)ᵢ / Φᵢᵢ, in engineering units mean + σ · that. The combined
  index of the sample with the point replaced by it is the sample's index
  less the point's contribution, so a faulty sensor reads off its value and
  the value it should have had; for a lagged model the point's current copy
  is reconstructed, its earlier ones left as they were measured;

and per point the normal band of the training data, mean ± 3σ.
"""

from __future__ import annotations

from collections.abc import Mapping

import numpy as np
import pandas as pd

from morvain.monitored import monitored_model
from quorvel_services.monitoring.window import _lagged, _window_matrix, combined_index_matrix

__all__ = ["BAND_SIGMAS", "index_contributions", "normal_bands", "process_values"]

#: The half width of the normal band, in training standard deviations.
BAND_SIGMAS = 3.0


def normal_bands(description: Mapping) -> dict:
    """{point: {"mean", "std", "low", "high"}} of the model's training data,
    low and high the mean ∓ BAND_SIGMAS σ, in the points' units."""
    model = monitored_model(description)
    mean = np.asarray(model.record["Train_X_mean"], dtype=float)
    std = np.asarray(model.record["Train_X_std"], dtype=float)
    return {
        point: {"mean": float(mean[j]), "std": float(std[j]), "low": float(mean[j] - BAND_SIGMAS * std[j]),
                "high": float(mean[j] + BAND_SIGMAS * std[j])}
        for j, point in enumerate(model.points)  # the current copies come first
    }


def process_values(description: Mapping, window: pd.DataFrame) -> tuple:
    """(measured, reconstructed): two frames indexed like `window`, a column
    per base point in model order. `window` holds the model's points at
    their ticks (a lagged model's L samples before the first wanted one
    included); a sample without a complete (lagged) history, or with a
    missing value, has no reconstructed values (NaN)."""
    model = monitored_model(description)
    raw, index = _window_matrix(window, None, None, model)
    measured = pd.DataFrame(raw, index=index, columns=list(model.points))
    m, L = len(model.points), model.lags
    rebuilt = np.full(raw.shape, np.nan)
    augmented = _lagged(raw, L)
    if augmented.shape[0]:
        record = model.record
        mean = np.asarray(record["Train_X_mean"], dtype=float)
        std = np.asarray(record["Train_X_std"], dtype=float)
        Phi = combined_index_matrix(record)
        complete = np.all(np.isfinite(augmented), axis=1)
        y = (augmented[complete] - mean) / std
        diagonal = np.diag(Phi)[:m]
        with np.errstate(divide="ignore", invalid="ignore"):
            estimate = y[:, :m] - (y @ Phi)[:, :m] / diagonal  # Φ is symmetric
        values = mean[:m] + std[:m] * estimate
        rows = np.flatnonzero(complete) + L
        rebuilt[rows] = np.where(np.isfinite(values), values, np.nan)
    return measured, pd.DataFrame(rebuilt, index=index, columns=list(model.points))


def index_contributions(description: Mapping, measured: pd.DataFrame) -> dict:
    """{"T2": frame, "Q": frame}: each point's reconstruction-based
    contribution to T² and to Q (Alcala and Qin 2009), beside its
    contribution to phi, for the samples of `measured` (the measured values
    at consecutive ticks, a column per base point in model order).

    The same rule as phi's, (ξᵢᵀ M y)² / Mᵢᵢ, with M = P_K Λ_K⁻¹ P_Kᵀ for
    T² and M = I - P_K P_Kᵀ for Q; a lagged point's copies are summed. A
    lagged model's first L samples, and a sample with a missing value, have
    none (NaN).
    """
    import recon

    model = monitored_model(description)
    record = model.record
    m, L = len(model.points), model.lags
    mean = np.asarray(record["Train_X_mean"], dtype=float)
    std = np.asarray(record["Train_X_std"], dtype=float)
    P = np.asarray(record["featVec"], dtype=float)[:, : int(record["K"])]
    lam = np.asarray(record["featValue"], dtype=float)[: int(record["K"])]
    matrices = {"T2": (P / lam) @ P.T, "Q": np.eye(P.shape[0]) - P @ P.T}
    augmented = _lagged(measured[list(model.points)].to_numpy(dtype=float), L)
    complete = np.all(np.isfinite(augmented), axis=1)
    rows = np.flatnonzero(complete) + L
    y = (augmented[complete] - mean) / std
    out = {}
    for name, M in matrices.items():
        values = np.full((len(measured), m), np.nan)
        if len(rows):
            per_copy = recon.reconstruction_contributions(y, M)
            values[rows] = per_copy.reshape(len(rows), L + 1, m).sum(axis=1)
        out[name] = pd.DataFrame(values, index=measured.index, columns=list(model.points))
    return out
