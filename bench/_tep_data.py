"""The Tennessee Eastman benchmark runs, as the TEP scripts of bench/ read them.

d00.dat is the training run of normal operation, d00_te.dat the separate
normal test run, dNN.dat / dNN_te.dat the runs of fault NN; every test run
has its fault switched on at row ONSET.
"""

from __future__ import annotations

import pathlib

import numpy as np

_ROOT = pathlib.Path(__file__).resolve().parents[1]
# The data sit beside the checkout; a worktree may be nested one level deeper.
DEFAULT_DATA = next(
    (p / "shared" / "data" / "tep" for p in _ROOT.parents if (p / "shared" / "data" / "tep").is_dir()),
    _ROOT.parent / "shared" / "data" / "tep",
)
ONSET = 160  # first post-onset row of the test runs
NAMES = [f"XMEAS({k})" for k in range(1, 42)] + [f"XMV({k})" for k in range(1, 12)]
ALL = list(range(52))
REDUCED = list(range(22)) + list(range(41, 52))  # XMEAS(1..22) and XMV(1..11)


def load(path: pathlib.Path, columns=None) -> np.ndarray:
    """One run as samples x variables (all 52, or the given columns, contiguous)."""
    data = np.loadtxt(path)
    if path.name == "d00.dat":  # the training run of normal operation is stored transposed
        data = data.T
    if data.ndim != 2 or data.shape[1] != len(NAMES):
        raise ValueError(f"{path}: expected {len(NAMES)} variables per sample, got shape {data.shape}")
    return data if columns is None else np.ascontiguousarray(data[:, columns])
