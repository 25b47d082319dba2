"""The number of lags of a dynamic model, chosen from the training run alone.

Lags serve the dynamics: a lagged model knows what the present sample
should be given the samples before it. They also average: a fault that
persists shows in every lagged copy of its point, so even on independent
samples a model of more lags catches a persistent bias more often, the way
a moving window would (the filter does that job openly). A rule that only
counted caught faults would therefore add lags to data without any
dynamics. The rule here has three steps:

1. **Which lags carry dynamics.** The partial autocorrelation of every
   point at lags 1 ... MAX_AUTO_LAGS (Durbin–Levinson); lag L counts when
   some point's |PACF(L)| exceeds z / sqrt(n), z the normal quantile of a
   two-sided test at 1 % over all points and lags together (Bonferroni).
   The candidates are 0 ... D, D the largest lag that counts: 0 for
   independent samples, 2 for an AR(2) process.
2. **Which candidate catches most.** A candidate is an L in 0 ... D with
   K by the K rule; under the rule share with no share asked for, one
   candidate per share level of AUTO_SHARES at each L (the levels that
   give the same K count once). For each, the training run is cut into
   the contiguous blocks of the calibration; each block is scored by a
   model of that K fitted without it, clean and with simulated faults put
   on one point at a time from the block's first row, over its first
   FAULT_ROWS rows at most: biases of 2, 3 and 4 standard deviations, a
   ramp to 4 over those rows, and added noise of 2 and 3 (fixed draws, the
   same for every candidate).
3. **Judged at a limit set on other rows.** The blocks are dealt into two
   interleaved halves; each half's limit factor is calibrated from its own
   held-out values (margin included), and the other half's rows are
   judged against it (:func:`cross_fitted`). The choice is the candidate
   with the best mean share of faulted rows above the limit whose
   false-alarm rate, so judged, stays at most 2 %, preferring fewer lags,
   then the lower share level, within one point of the best. The chosen
   candidate's limit is then calibrated on all the blocks, as training
   calibrates any model.

Why cross-fitted: judged at the limit set on the same rows, a candidate
whose limit came out low by chance shows more caught faults and no more
false alarms, and wins for it; judged on the other half, its false alarms
show beside the faults that limit buys. What no held-out block shows is
the range a slow plant did not visit during the training run; a choice
among share levels takes on the risk of the worst level it can pick, so
the levels offered are the default and the one above it (AUTO_SHARES).

The evidence of every candidate (its partial autocorrelation count, share
level, K, factor on all blocks and on each half, the cross-fitted held-out
false alarms and detection) goes into the record.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from .blocks import block_edges, folds
from .calibration import factor_of, held_out_ratios
from .errors import InputError
from .lags import lagged

__all__ = [
    "AUTO_SHARES",
    "FAULTS",
    "MAX_AUTO_LAGS",
    "LagChoice",
    "choose_lags",
    "dynamic_lags",
    "choose_within",
    "cross_fitted",
    "held_out_scores",
    "partial_autocorrelation",
]

#: The largest L the rule considers.
MAX_AUTO_LAGS = 4

#: The share levels compared jointly with L when no share is asked for:
#: the default of unlagged data and 0.999, which lagged columns, whose
#: last components hold the tight relations of each point with its own
#: past, can call for. Not the levels below the default: on a slow plant
#: a model of fewer components lets fresh normal data through more often
#: than its held-out blocks show (bench/README.md, tep_detection.py), and
#: no held-out rule can see that; a choice among levels takes on the risk
#: of the worst level it can pick.
AUTO_SHARES = (0.995, 0.999)

#: The simulated faults: (kind, size in standard deviations of the point).
FAULTS = (("bias", 2.0), ("bias", 3.0), ("bias", 4.0), ("ramp", 4.0), ("noise", 2.0), ("noise", 3.0))

#: Family-wise level of the partial-autocorrelation test over all points and lags.
PACF_LEVEL = 0.01

#: Held-out false-alarm rate a candidate may not exceed.
FALSE_ALARM_CAP = 0.02

#: Fewer lags are preferred within this much mean detection of the best.
WITHIN = 0.01

#: Faulted rows scored per held-out block, from its first row: bounds the
#: work of long training runs (blocks of TEP's 500 rows hold 50).
FAULT_ROWS = 100

#: Seed of the noise faults' draws: training stays reproducible.
NOISE_SEED = 20240601


@dataclass(frozen=True)
class LagChoice:
    lags: int
    evidence: list  #: one dict per L and share level considered
    note: str
    chosen: dict | None = None  #: the entry of the evidence chosen


def partial_autocorrelation(x: np.ndarray, lags: int) -> np.ndarray:
    """PACF(1) ... PACF(lags) of each column of x (Durbin–Levinson on the sample autocorrelations).

    With gaps (NaN), see :func:`_gapped_partial_autocorrelation`.
    """
    if np.isnan(x).any():
        return _gapped_partial_autocorrelation(x, lags)
    x = x - x.mean(axis=0)
    n = x.shape[0]
    var = np.sum(x * x, axis=0)
    rho = np.array([np.sum(x[: n - k] * x[k:], axis=0) / var for k in range(lags + 1)])  # (lags+1, p)
    out = np.zeros((lags, x.shape[1]))
    for j in range(x.shape[1]):
        phi = np.zeros(0)
        for k in range(1, lags + 1):
            num = rho[k, j] - np.dot(phi, rho[k - 1 : 0 : -1, j]) if k > 1 else rho[1, j]
            den = 1 - np.dot(phi, rho[1:k, j]) if k > 1 else 1.0
            last = num / den if den > 0 else 0.0
            phi = np.append(phi - last * phi[::-1], last)
            out[k - 1, j] = last
    return out


def _gapped_partial_autocorrelation(x: np.ndarray, lags: int) -> np.ndarray:
    """PACF(k) of columns with gaps: the last coefficient of the least-squares
    regression of x_t on x_(t-1) ... x_(t-k), over the t whose k + 1 values
    are all present.

    Its definition, taken on the complete cases, which are a random subset
    of the samples when the gaps fall independently of the values. The
    autocorrelations of the present pairs instead (one subset of samples
    per lag) need not form a positive definite sequence, and Durbin–Levinson
    turns their small inconsistencies into large spurious coefficients at
    the higher lags of a strongly autocorrelated point.
    """
    n, p = x.shape
    out = np.zeros((lags, p))
    for j in range(p):
        for k in range(1, lags + 1):
            Y = np.column_stack([x[k - i : n - i, j] for i in range(k + 1)])  # x_t, x_(t-1), ..., x_(t-k)
            Y = Y[~np.isnan(Y).any(axis=1)]
            if Y.shape[0] <= k + 1:
                continue  # too few complete cases: no evidence of this lag
            Y = Y - Y.mean(axis=0)
            out[k - 1, j] = np.linalg.lstsq(Y[:, 1:], Y[:, 0], rcond=None)[0][-1]
    return out


def _complete_cases(X: np.ndarray, lags: int) -> int:
    """The fewest samples t of any point whose values t - lags ... t are all present."""
    present = ~np.isnan(X)
    n = X.shape[0]
    whole = np.ones((max(n - lags, 0), X.shape[1]), dtype=bool)
    for k in range(lags + 1):
        whole &= present[k : n - lags + k]
    return int(whole.sum(axis=0).min())


def dynamic_lags(X: np.ndarray, max_lags: int) -> tuple[int, list[int]]:
    """(D, points whose PACF counts at each lag 1 ... max_lags): D the largest lag that counts."""
    from scipy.stats import norm

    n, p = X.shape
    if max_lags < 1:
        return 0, []
    if np.isnan(X).any():
        # the coefficients rest on the complete cases: the test is as strict as their fewest make it
        n = max(_complete_cases(X, max_lags), 1)
    pacf = partial_autocorrelation(X, max_lags)
    z = float(norm.ppf(1 - PACF_LEVEL / (2 * p * max_lags)))
    counts = [int(np.count_nonzero(np.abs(pacf[k]) > z / math.sqrt(n))) for k in range(max_lags)]
    counting = [k + 1 for k, c in enumerate(counts) if c]
    return (max(counting) if counting else 0), counts


def _fault_profiles(length: int, start: int, noise: np.ndarray) -> list[np.ndarray]:
    """Each fault's added value, in standard deviations, for rows 0 ... length-1 with onset at `start`."""
    t = np.arange(length) - start
    on = t >= 0
    held = length - start
    profiles = []
    for kind, size in FAULTS:
        if kind == "bias":
            profiles.append(np.where(on, size, 0.0))
        elif kind == "ramp":
            profiles.append(np.where(on, size * (t + 1) / held, 0.0))
        else:
            profiles.append(np.where(on, size * noise[:length], 0.0))
    return profiles


def choose_within(evidence: list) -> tuple:
    """(the entry chosen, the best held-out detection): among the candidates
    (or the first entry, when none is one), the first whose detection is
    within WITHIN of the best, so that the simpler setting listed first wins."""
    candidates = [e for e in evidence if e["candidate"]] or evidence[:1]
    best = max(e["held_out_detection"] for e in candidates)
    return next(e for e in candidates if e["held_out_detection"] >= best - WITHIN), best


def _filled_scores(missing: np.ndarray, eigval: np.ndarray, eigvec: np.ndarray) -> np.ndarray:
    """Per row, the (m, m) map W from the row with its gaps set to 0 to the
    scores of the row with its gaps filled as scoring fills them, by the
    conditional mean under the model's correlation P Λ Pᵀ (see
    :mod:`morvain.missing`): ẑ_M = z_O B, so ẑ P = z_O (P_O + B P_M), P_O
    and P_M the loadings' rows of the present and the missing cells.
    A complete row's map is P itself; a missing cell's row of W is 0, so a
    fault put on it (a value never measured) changes nothing."""
    rows, m = missing.shape
    R = (eigvec * eigval) @ eigvec.T
    W = np.broadcast_to(eigvec, (rows, m, m)).copy()
    for i in np.flatnonzero(missing.any(axis=1)):
        miss, seen = np.flatnonzero(missing[i]), np.flatnonzero(~missing[i])
        B = np.linalg.solve(R[np.ix_(seen, seen)], R[np.ix_(seen, miss)])
        W[i, seen] += B @ eigvec[miss]
        W[i, miss] = 0.0
    return W


def held_out_scores(A, p, L, K, sigma, blocks, decompose, control_limits, noise, alpha=0.01):
    """The held-out combined indices of the augmented rows A, clean and with the simulated faults.

    Returns (ratios, edges, faulted): every held-out row's phi over its
    fold's theoretical Kesi_99 in row order, the blocks' row edges, and per
    block an array (faults, points, rows) of the same ratios with each fault
    put on each base point from the block's first current sample, over its
    first FAULT_ROWS rows at most; `sigma` the points' standard deviations.

    Held-out rows with gaps are scored as monitoring scores a partial
    sample: the gaps filled under the fold's model, phi over the (1 −
    `alpha`) limit of the row's pattern of gaps; a fault moves only the
    present values.
    """
    (ratios, faulted), edges = _held_out_scores_of(A, p, L, [K], sigma, blocks, decompose, control_limits,
                                                   noise, alpha)
    return ratios[0], edges, faulted[0]


def _held_out_scores_of(A, p, L, Ks, sigma, blocks, decompose, control_limits, noise, alpha):
    """:func:`held_out_scores` for each K of `Ks` at once: ((ratios per K, faulted per K), edges).

    A fold's decomposition and its faulted scores do not depend on K, only
    the weights of the scores and the limit do; so the K compared share
    them, and a further K costs one product of the squared scores.
    """
    rows, m = A.shape
    edges = block_edges(rows, blocks)
    ratios = [[] for _ in Ks]
    faulted = [[] for _ in Ks]
    for b, ((fit, held), lo) in enumerate(zip(folds(A, blocks), edges[:-1])):
        mean, std, eigval, eigvec = decompose(fit)
        limits = []
        for K in Ks:
            try:
                limits.append(control_limits(eigval, K, fit.shape[0]))
            except ValueError as exc:
                raise InputError(
                    f"with lags = {L} and K = {K} the model fitted without block {b + 1} of {blocks} has no "
                    f"limits: {exc}"
                ) from None
        Z = (held - mean) / std
        for k, (K, lim) in enumerate(zip(Ks, limits)):
            ratios[k].append(held_out_ratios(Z, eigval, eigvec, K, lim, alpha))
        weights = [np.concatenate([1 / (eigval[:K] * lim["T2CUL_99"]), np.full(m - K, 1 / lim["QCUL_99"])])
                   for K, lim in zip(Ks, limits)]
        # Augmented row i of the block holds base rows lo+i ... lo+i+L; the
        # fault starts at the block's first current sample, base row lo+L.
        nb = min(held.shape[0], FAULT_ROWS)
        missing = np.isnan(Z[:nb])
        if missing.any():
            from .missing import pattern_limits

            W = _filled_scores(missing, eigval, eigvec)
            scores = np.einsum("im,imk->ik", np.where(missing, 0.0, Z[:nb]), W)
            own = []
            for K, lim in zip(Ks, limits):
                pattern = pattern_limits(missing, eigval, eigvec, K, lim["T2CUL_99"], lim["QCUL_99"], alpha)
                own.append(np.where(np.isnan(pattern), lim["Kesi_99"], pattern))
        else:
            W, own = None, [lim["Kesi_99"] for lim in limits]
            scores = (Z @ eigvec)[:nb]
        profiles = _fault_profiles(nb + L, L, noise[lo : lo + nb + L])
        per_fault = np.zeros((len(Ks), len(FAULTS), p, nb))
        for f, profile in enumerate(profiles):
            for j in range(p):
                shifted = scores.copy()
                for lag in range(L + 1):
                    column = j + p * lag
                    shift = profile[L - lag : L - lag + nb] * sigma[j] / std[column]
                    if W is None:
                        shifted += np.outer(shift, eigvec[column])
                    else:
                        shifted += shift[:, None] * W[:, column]
                squared = shifted**2
                for k in range(len(Ks)):
                    per_fault[k, f, j] = squared @ weights[k] / own[k]
        for k in range(len(Ks)):
            faulted[k].append(per_fault[k])
    return ([np.concatenate(r) for r in ratios], faulted), edges


def cross_fitted(ratios, edges, faulted, alpha, confidence) -> dict:
    """False alarms and detection of held-out blocks, each judged at a limit not set on its own rows.

    The blocks are dealt into two interleaved halves (even and odd); each
    half's factor is calibrated from its own held-out ratios (margin
    included, as :func:`morvain.calibration.factor_of` gives it), and the
    rows of the other half, clean and faulted, are judged against it. A
    limit that comes out low by chance on one half shows its false alarms,
    and the detection they buy, on the other instead of passing unseen.
    Returns the two factors, the share of clean rows above their
    judging factor and the share of faulted rows above it, per fault.
    """
    blocks = len(edges) - 1
    halves = [list(range(0, blocks, 2)), list(range(1, blocks, 2))]
    factors = []
    for half in halves:
        r = np.concatenate([ratios[edges[b] : edges[b + 1]] for b in half])
        lengths = np.cumsum([0] + [edges[b + 1] - edges[b] for b in half])
        factors.append(factor_of(r, lengths, alpha, confidence).factor)
    above, clean = 0, 0
    caught = np.zeros(len(FAULTS))
    faulted_rows = 0
    for own, half in enumerate(halves):
        factor = factors[1 - own]
        for b in half:
            above += int(np.count_nonzero(ratios[edges[b] : edges[b + 1]] > factor))
            clean += edges[b + 1] - edges[b]
            caught += (faulted[b] > factor).sum(axis=(1, 2))
            faulted_rows += faulted[b].shape[1] * faulted[b].shape[2]
    return {
        "half_factors": [float(f) for f in factors],
        "false_alarm_rate": above / clean,
        "detection_by_fault": caught / faulted_rows,
    }


def lag_evidence(X, L, K_of, blocks, alpha, confidence, decompose, control_limits, noise,
                 max_row_missing: float = 1.0) -> list:
    """Held-out false alarms and detection of the simulated faults for L lags,
    cross-fitted (:func:`cross_fitted`), one entry per K that `K_of` offers
    for the augmented rows (distinct K, in the order offered: the simpler first).

    With gaps, the augmented rows with more than `max_row_missing` of their
    cells missing are left out, as training leaves them out.
    """
    n, p = X.shape
    A = lagged(X, L)
    if np.isnan(X).any():
        A = A[np.isnan(A).mean(axis=1) <= max_row_missing]
        sigma = np.nanstd(X, axis=0, ddof=1)
    else:
        sigma = X.std(axis=0, ddof=1)
    offered, seen = [], set()
    for K, K_note, level in K_of(A):
        if int(K) not in seen:
            seen.add(int(K))
            offered.append((int(K), K_note, level))
    (ratios, faulted), edges = _held_out_scores_of(A, p, L, [K for K, _, _ in offered], sigma, blocks, decompose,
                                                   control_limits, noise, alpha)
    entries = []
    for (K, K_note, level), r, f in zip(offered, ratios, faulted):
        crossed = cross_fitted(r, edges, f, alpha, confidence)
        by_fault = crossed["detection_by_fault"]
        entries.append({
            "lags": L,
            "K": K,
            "K_note": K_note,
            "share": level,
            "limit_factor": factor_of(r, edges, alpha, confidence).factor,
            "half_factors": crossed["half_factors"],
            "held_out_false_alarm_rate": crossed["false_alarm_rate"],
            "held_out_detection": float(by_fault.mean()),
            "held_out_detection_by_fault": {f"{kind} {size:g}": float(v) for (kind, size), v in zip(FAULTS, by_fault)},
        })
    return entries


def choose_lags(X, max_lags, K_of, blocks, alpha, confidence, decompose, control_limits,
                max_row_missing: float = 1.0) -> LagChoice:
    """The rule of this module's docstring on the base rows X (n, p), L in 0 ... max_lags.

    `K_of(A)` gives the K to compare for the augmented rows A: a list of
    (K, note, share level or None) from the fewest components up, all
    compared jointly with L by the same held-out rule.

    X may have gaps (NaN): see :func:`partial_autocorrelation`,
    :func:`lag_evidence` and :func:`held_out_scores`.
    """
    D, counts = dynamic_lags(X, min(max_lags, MAX_AUTO_LAGS))
    noise = np.random.default_rng(NOISE_SEED).standard_normal(X.shape[0])
    evidence = []
    for L in range(min(max_lags, MAX_AUTO_LAGS) + 1):
        for entry in lag_evidence(X, L, K_of, blocks, alpha, confidence, decompose, control_limits, noise,
                                  max_row_missing):
            entry["pacf_points"] = counts[L - 1] if L else None
            entry["candidate"] = L <= D and entry["held_out_false_alarm_rate"] <= FALSE_ALARM_CAP
            evidence.append(entry)
    chosen, best = choose_within(evidence)
    L = chosen["lags"]
    joint = chosen["share"] is not None  # the share level chosen with L
    note = (
        f"L = {L}" + (f", share {chosen['share']:g} (K = {chosen['K']})" if joint else "")
        + f": partial autocorrelation counts up to lag {D}; cross-fitted held-out detection "
        f"{100 * chosen['held_out_detection']:.1f} % at {100 * chosen['held_out_false_alarm_rate']:.1f} % false alarms"
        + (f" (best {100 * best:.1f} %)" if chosen["held_out_detection"] < best else "")
    )
    return LagChoice(L, evidence, note, chosen)
