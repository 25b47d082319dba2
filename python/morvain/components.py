"""Rules for the number K of retained principal components.

- ``share``: the smallest K whose eigenvalues explain the requested share of
  the total variance.
- ``press``: the K with the smallest eigenvector-wise PRESS over contiguous
  blocks (Bro, Kjeldahl, Smilde and Kiers, "Cross-validation of component
  models: a critical look at current methods", Anal. Bioanal. Chem. 390,
  2008). Each variable of a held-out row is predicted from the row's other
  variables through the loadings of a model fitted without the block, so
  that no component count can reproduce the held-out value from itself.
- ``parallel``: Horn's parallel analysis (Psychometrika 30, 1965): keep the
  leading components whose eigenvalue exceeds the 95th percentile of the
  same eigenvalue of the correlation matrix of random normal data of the
  same shape.

Every rule answers between 1 and m - 1: the residual space must not be
empty, or the SPE limit is zero.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from .blocks import folds

__all__ = ["K_RULES", "KChoice", "by_parallel_analysis", "by_press", "by_share", "press_curve"]

K_RULES = ("share", "press", "parallel")

#: Random data sets drawn for the reference eigenvalues of parallel analysis.
PARALLEL_DRAWS = 100

#: Percentile of the random eigenvalues that a kept component must exceed.
PARALLEL_PERCENTILE = 95

#: Parallel analysis draws from a fixed seed, so that training is reproducible.
PARALLEL_SEED = 20260101

_EPS = np.finfo(float).eps


@dataclass(frozen=True)
class KChoice:
    """A number of components and the figure that decided it."""

    K: int
    rule: str
    note: str  #: the deciding figure, for the record and for people


def by_share(eigval: np.ndarray, share: float) -> KChoice:
    m = eigval.shape[0]
    total = eigval.sum()
    cumulative = np.cumsum(eigval)
    # A share met exactly in exact arithmetic must not be missed by the
    # rounding of m additions.
    slack = m * _EPS * total
    K = int(np.argmax(cumulative >= share * total - slack)) + 1
    K = min(max(K, 1), m - 1)
    return KChoice(K, "share", f"{100 * cumulative[K - 1] / total:.1f} % of the variance, asked for {100 * share:g} %")


def press_curve(A: np.ndarray, blocks: int, decompose) -> np.ndarray:
    """Eigenvector-wise PRESS of K = 0 ... m - 1 components, in standardised units.

    With orthonormal loadings P (m x K), predicting variable j of a row from
    its other variables by least squares on the loadings gives the error
    r_j / (1 - h_j), where r is the row's ordinary residual after K
    components and h_j = sum over the K components of P[j, :]**2: a
    rank-one downdate of the leave-one-variable-out fit. That makes the
    whole curve cost one pass over the components per block.

    Held-out rows with gaps (NaN) are predicted from their present values
    only, see :func:`_gapped_press`; the fold's model comes from
    `decompose` (EM when the rows to fit have gaps).
    """
    m = A.shape[1]
    press = np.zeros(m)
    for fit, held in folds(A, blocks):
        mean, std, _, V = decompose(fit)
        Z = (held - mean) / std
        gaps = np.isnan(Z)
        if gaps.any():
            some = gaps.any(axis=1)
            _gapped_press(Z[some], gaps[some], V, press)
            Z = Z[~some]
        T = Z @ V
        residual = Z.copy()
        leverage = np.zeros(m)
        press[0] += np.sum(Z**2)
        for k in range(1, m):
            residual -= np.outer(T[:, k - 1], V[:, k - 1])
            leverage += V[:, k - 1] ** 2
            room = 1.0 - leverage
            if np.min(room) <= 1e-10:
                # A variable almost entirely inside the retained span cannot
                # be predicted from the others: no more components help.
                press[k:] = np.inf
                break
            press[k] += np.sum((residual / room) ** 2)
    return press


def _gapped_press(Z: np.ndarray, missing: np.ndarray, V: np.ndarray, press: np.ndarray) -> None:
    """Add the PRESS of held-out rows with gaps to `press`, K = 0 ... m - 1.

    A missing cell is neither predicted nor used to predict: each present
    variable of a row is predicted from the row's other present variables by
    least squares on their rows of the loadings, P_O. Those rows are not
    orthonormal, but the same downdate holds with the hat matrix of P_O:
    Q from the QR decomposition of its first K columns (nested in K) takes
    the place of the loadings, so H = Q Qᵀ and the error is r_j / (1 - H_jj).
    Filling the gaps first (as scoring does) would not do here: a filled
    cell is a regression on every present cell, the predicted one included,
    and would hand each variable its own value back. A row of o present
    values predicts nothing past K = o - 1 components, so the curve past
    that K is infinite: such a row bounds the K the rule can choose (rows
    with more than half their cells missing are not trained on).
    """
    m = V.shape[1]
    patterns, inverse = np.unique(missing, axis=0, return_inverse=True)
    inverse = inverse.reshape(-1)
    for k_pattern, pattern in enumerate(patterns):
        seen = np.flatnonzero(~pattern)
        Zo = Z[inverse == k_pattern][:, seen]
        press[0] += np.sum(Zo**2)
        usable = min(m - 1, seen.size - 1)
        Q = np.linalg.qr(V[seen, :usable])[0] if usable > 0 else np.zeros((seen.size, 0))
        T = Zo @ Q
        residual = Zo.copy()
        leverage = np.zeros(seen.size)
        for k in range(1, usable + 1):
            residual -= np.outer(T[:, k - 1], Q[:, k - 1])
            leverage += Q[:, k - 1] ** 2
            room = 1.0 - leverage
            if np.min(room) <= 1e-10:
                usable = k - 1
                break
            press[k] += np.sum((residual / room) ** 2)
        press[usable + 1:] = np.inf


def by_press(A: np.ndarray, blocks: int, decompose) -> KChoice:
    press = press_curve(A, blocks, decompose)
    K = int(np.argmin(press[1:])) + 1
    return KChoice(
        K,
        "press",
        f"PRESS over {blocks} blocks smallest at K = {K}: {press[K] / press[0]:.3f} of the PRESS without components",
    )


def parallel_reference(n: int, m: int) -> np.ndarray:
    """Per rank, the PARALLEL_PERCENTILE-th percentile of random correlation eigenvalues."""
    rng = np.random.default_rng(PARALLEL_SEED)
    draws = np.empty((PARALLEL_DRAWS, m))
    for d in range(PARALLEL_DRAWS):
        R = np.corrcoef(rng.standard_normal((n, m)), rowvar=False)
        draws[d] = np.linalg.eigvalsh(R)[::-1]
    return np.percentile(draws, PARALLEL_PERCENTILE, axis=0)


def by_parallel_analysis(eigval: np.ndarray, n: int) -> KChoice:
    m = eigval.shape[0]
    reference = parallel_reference(n, m)
    above = eigval > reference
    K = m if np.all(above) else int(np.argmin(above))
    K = min(max(K, 1), m - 1)
    return KChoice(
        K,
        "parallel",
        f"eigenvalue {K} is {eigval[K - 1]:.3f} against {reference[K - 1]:.3f} for random data"
        + (f", eigenvalue {K + 1} {eigval[K]:.3f} against {reference[K]:.3f}" if K < m else ""),
    )
