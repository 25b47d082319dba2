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

__all__ = ["BAND_SIGMAS", "normal_bands", "process_values"]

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
