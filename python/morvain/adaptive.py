"""Adaptive models: a stored model that follows a slowly drifting plant.

An adaptive model is an ordinary model record (``quorvel.pca`` scores every
version of it as any other) whose ``Model_info`` carries the key
``"adaptive"``: its parameters and its state, plain JSON. Each update takes
the usable samples of one span (normal, complete, far from any alarm: the
caller picks them, see ``quorvel_services.monitoring.adaptation``) and gives
the next version, with the same K rule and the same held-out limit factor as
training.

Exponential forgetting rather than a moving window. Every sample ever learnt
keeps the weight lambda**age (age counted in learnt samples), and the
training rows start with weight 1 each. So

* the recursive form needs no stored samples: the state is the weighted
  mean, the weighted covariance and two weight sums, whatever the memory;
  a moving window of a month of one-minute samples would have to keep
  43 200 rows per model, and drop each one exactly once, across restarts;
* the memory is one parameter, lambda (or the memory time it comes from,
  1 / (1 - lambda) samples);
* the state equals a weighted batch computation over the same samples: the
  weighted mean and the reliability-weighted covariance
  sum w (x - mean)(x - mean)' / (W - W2 / W), W the sum of the weights and
  W2 that of their squares. With the unit weights of the training rows
  that is training's own covariance (n - 1), so the trained version's
  numbers are training's, bit for bit.

One update folds a block of n samples in at once (the weights of the block
are lambda**(n-1) ... 1, the state's weight is multiplied by lambda**n), in
the pairwise form of Chan, Golub and LeVeque, which centres the block on its
own mean: the same result as n single steps, in fewer roundings.

What is recomputed from the state: the standard deviations, the correlation
matrix and its eigenpairs (signed as training signs them), K by the record's
own rule (the explained share, parallel analysis at the effective rows, or
the given K; PRESS needs held-out rows and is refused), and the limits as
training makes them: the theoretical ones at the effective sample size
W**2 / W2 (Kish), and Kesi_99 that limit times the record's held-out factor
from training.

The cap. One update may move the mean of a point by at most ``max_step``
of that point's current standard deviation. An update that would move it
further is scaled down: the new state is old + s * (full update - old), s
the largest share within the cap (mean, covariance and weights alike: a
convex mix of two valid states). The version records the share
(``step_scale``) and that it was capped.

Lagged models and models with the filter are refused: their state would
need the augmented rows and the filter's own limit, which this first form
does not carry.
"""

from __future__ import annotations

import copy
import datetime as _dt
import math
import re
from collections.abc import Mapping
from dataclasses import dataclass

import numpy as np

from .blas import blas_threads
from .errors import InputError

__all__ = [
    "DEFAULT_CADENCE_S",
    "DEFAULT_GUARD_S",
    "DEFAULT_MAX_STEP",
    "DEFAULT_MEMORY_DAYS",
    "Adaptation",
    "adaptation",
    "boundaries",
    "check_record",
    "fold_in",
    "make_adaptive",
    "through_text",
    "updated",
    "version_name",
]

#: The memory of the default model: a week (lambda = exp(-period / memory)).
#: A ramp that rises by s standard deviations a day stays s * 7 behind the
#: model at most, so a ramp of 4 a day is alarmed long before it is learnt;
#: a drift of a few standard deviations over months lags the model by a few
#: tenths. See docs/training.md, "Adaptive models".
DEFAULT_MEMORY_DAYS = 7.0

#: Seconds between saved versions: daily.
DEFAULT_CADENCE_S = 86400

#: Seconds around an alarm episode whose samples never update: two hours, so
#: that a fault's lead-in and tail are not learnt.
DEFAULT_GUARD_S = 7200

#: The cap of one update, in standard deviations of a point's mean.
DEFAULT_MAX_STEP = 0.25

_THROUGH_FORM = "%Y-%m-%dT%H:%M:%SZ"
_NAME_FORM = "%Y%m%dT%H%M%SZ"
# the end stamp version_name puts on a learnt version
_LEARNT_STAMP = re.compile(r"\+\d{8}T\d{6}Z$")
_EPOCH = _dt.datetime(1970, 1, 1)
_PLANT = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}[ T][0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{1,6})?Z?")

#: The K rules whose choice an update can make again from the state alone.
_ADAPTIVE_K_RULES = ("share", "parallel", "given")


@dataclass(frozen=True)
class Adaptation:
    """The parameters of an adaptive model version and where it stands."""

    forgetting: float  #: lambda, the weight kept per learnt sample, in (0, 1)
    cadence_s: int  #: seconds between saved versions
    guard_s: float  #: seconds around an alarm episode whose samples never update
    max_step: float  #: the cap of one update, in standard deviations per point
    parent: str | None  #: the version this one was derived from; None for the trained one
    through: str | None  #: plant time ("...Z") of the end of the span learnt; None for the trained one

    @property
    def memory_samples(self) -> float:
        """1 / (1 - lambda): the learnt samples the state remembers."""
        return 1.0 / (1.0 - self.forgetting)


# --------------------------------------------------------------------------
# Reading the parameters


def _model_info(description_or_record) -> Mapping:
    if not isinstance(description_or_record, Mapping):
        raise InputError(
            f"the model must be a description record or a model record, not {type(description_or_record).__name__}"
        )
    para = description_or_record.get("para")
    if para is not None:
        if not isinstance(para, Mapping) or not isinstance(para.get("Model_info"), Mapping):
            raise InputError("the description record's 'para' must be a mapping with the key 'Model_info'")
        return para["Model_info"]
    return description_or_record


def adaptation(description_or_record) -> Adaptation | None:
    """The adaptive parameters of a model, or None for a fixed model; InputError for a damaged one."""
    record = _model_info(description_or_record)
    state = record.get("adaptive")
    if state is None:
        return None
    return check_record(record)


def check_record(record: Mapping) -> Adaptation | None:
    """The adaptation of a model record, checked: the record rules call this for every record."""
    state = record.get("adaptive")
    if state is None:
        return None
    where = "the model record's 'adaptive'"
    if not isinstance(state, Mapping):
        raise InputError(f"{where} must be a mapping, got {type(state).__name__}")
    if record.get("lags", 0) not in (0, None):
        raise InputError(
            f"an adaptive model must be a plain model: this one has lags = {record.get('lags')!r}, and updates "
            "of lagged models are not supported"
        )
    if record.get("filter") is not None:
        raise InputError(
            f"an adaptive model must be a plain model: this one has the filter {record.get('filter')!r}, whose "
            "limit updates do not recompute"
        )
    rule = _k_rule(record)
    if rule not in _ADAPTIVE_K_RULES:
        raise InputError(
            f"an adaptive model chooses K again at every update, and its K rule {rule!r} needs held-out rows; "
            "train it with the rule 'share' or 'parallel', or a given K"
        )
    forgetting = _number(state.get("forgetting"), f"{where} 'forgetting'")
    if not 0 < forgetting < 1:
        raise InputError(f"{where} 'forgetting' is {forgetting!r}; it must be in (0, 1)")
    cadence = state.get("cadence_s")
    if isinstance(cadence, bool) or not isinstance(cadence, int) or cadence < 1:
        raise InputError(f"{where} 'cadence_s' must be a whole number of seconds >= 1, got {cadence!r}")
    guard = _number(state.get("guard_s"), f"{where} 'guard_s'")
    if guard < 0:
        raise InputError(f"{where} 'guard_s' is {guard!r}; it must be 0 or more")
    max_step = _number(state.get("max_step"), f"{where} 'max_step'")
    if not max_step > 0:
        raise InputError(f"{where} 'max_step' is {max_step!r}; it must be positive")
    parent = state.get("parent")
    if parent is not None and (not isinstance(parent, str) or not parent):
        raise InputError(f"{where} 'parent' must be a version text or null, got {parent!r}")
    through = state.get("through")
    if through is not None:
        through = through_text(through, f"{where} 'through'")
    m = len(record["Train_X_mean"])
    _vector(state.get("mean"), m, f"{where} 'mean'")
    covariance = state.get("covariance")
    if not isinstance(covariance, list) or len(covariance) != m:
        raise InputError(f"{where} 'covariance' must be {m} rows of {m} numbers")
    for r, row in enumerate(covariance):
        _vector(row, m, f"{where} 'covariance' row {r}")
    weight = _number(state.get("weight"), f"{where} 'weight'")
    weight_sq = _number(state.get("weight_sq"), f"{where} 'weight_sq'")
    if not (weight > 0 and 0 < weight_sq < weight * weight):
        raise InputError(
            f"{where}: 'weight' {weight!r} and 'weight_sq' {weight_sq!r} must be positive, the weights of more "
            "than one sample"
        )
    return Adaptation(forgetting, cadence, guard, max_step, parent, through)


def _k_rule(record: Mapping) -> str:
    rule = record.get("k_rule")
    if rule is not None:
        return rule
    # Records from before the K rules: a share decided K, or K was given.
    return "share" if isinstance(record.get("share"), (int, float)) and record.get("share") else "given"


def _number(value, where: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise InputError(f"{where} must be a number, got {value!r}")
    value = float(value)
    if not math.isfinite(value):
        raise InputError(f"{where} is {value!r}; it must be finite")
    return value


def _vector(values, m: int, where: str) -> None:
    if not isinstance(values, list) or len(values) != m:
        raise InputError(f"{where} must be a list of {m} numbers")
    for j, v in enumerate(values):
        _number(v, f"{where} element {j}")


# --------------------------------------------------------------------------
# Plant times


def _instant(value, what: str) -> _dt.datetime:
    """A naive UTC datetime of a datetime (aware ones converted) or of an ISO text."""
    if isinstance(value, _dt.datetime):
        if hasattr(value, "to_pydatetime"):  # a pandas Timestamp
            value = value.to_pydatetime()
        if value.tzinfo is not None:
            value = value.astimezone(_dt.timezone.utc).replace(tzinfo=None)
        return value
    if isinstance(value, str) and _PLANT.fullmatch(value):
        try:
            return _dt.datetime.fromisoformat(value.rstrip("Z"))
        except ValueError:
            pass
    raise InputError(
        f"{what} must be a plant time, a datetime or a text 'YYYY-MM-DD HH:MM:SS' or 'YYYY-MM-DDTHH:MM:SSZ', "
        f"got {value!r}"
    )


def through_text(value, what: str = "through") -> str:
    """The stored form of the end of a learnt span: 'YYYY-MM-DDTHH:MM:SSZ', whole seconds."""
    when = _instant(value, what)
    if when.microsecond:
        raise InputError(f"{what} {value!r} is not a whole second; spans learnt end on whole seconds")
    return when.strftime(_THROUGH_FORM)


def version_name(parent_version: str, through) -> str:
    """The name of the version learnt from `parent_version` through `through`.

    The lineage's root (the parent without the end stamp of a learnt
    version) and the end of the span, so that the service and a replay name
    the same version the same way: version_name("v1+20261225T000000Z",
    "2026-12-26T00:00:00Z") is "v1+20261226T000000Z". A reset copy
    ("...+reset1") is a root of its own, so the versions it learns never take
    the names of the lineage it replaced, which are stored already.
    """
    if not isinstance(parent_version, str) or not parent_version.strip():
        raise InputError(f"the parent version must be a non-empty text, got {parent_version!r}")
    root = _LEARNT_STAMP.sub("", parent_version)
    if not root:
        raise InputError(f"the parent version {parent_version!r} has no root before its '+'")
    stamp = _dt.datetime.strptime(through_text(through), _THROUGH_FORM).strftime(_NAME_FORM)
    return f"{root}+{stamp}"


def boundaries(description, start, end) -> list[_dt.datetime]:
    """The cadence boundaries in (start, end]: whole multiples of cadence_s since the Unix epoch.

    Plant times are naive and taken as UTC for the alignment (an aware time
    is converted), so a service and a replay cut the same boundaries
    whatever their windows. The boundaries are naive datetimes.
    """
    adapt = adaptation(description)
    if adapt is None:
        raise InputError("the model is not adaptive: it has no cadence boundaries")
    start, end = _instant(start, "start"), _instant(end, "end")
    step = _dt.timedelta(seconds=adapt.cadence_s)
    k = (start - _EPOCH) // step + 1
    out = []
    while True:
        boundary = _EPOCH + k * step
        if boundary > end:
            return out
        out.append(boundary)
        k += 1


# --------------------------------------------------------------------------
# The trained version and the update


def make_adaptive(
    description,
    *,
    memory_days: float | None = None,
    forgetting: float | None = None,
    cadence_s: int = DEFAULT_CADENCE_S,
    guard_s: float = DEFAULT_GUARD_S,
    max_step: float = DEFAULT_MAX_STEP,
    sample_period_s: float | None = None,
):
    """The trained version of an adaptive model: `description` (or a bare record) with "adaptive".

    The forgetting factor is `forgetting`, or exp(-sample_period_s / memory)
    for a memory of `memory_days` (default DEFAULT_MEMORY_DAYS), which needs
    the sample period. The state starts as the training rows, each of weight
    1, rebuilt from the record (the covariance from the standard deviations
    and the eigenpairs). The scoring numbers stay as trained.
    """
    record = _model_info(description)
    if "adaptive" in record:
        raise InputError("the model is adaptive already")
    if forgetting is not None and memory_days is not None:
        raise InputError("give the memory or the forgetting factor, not both")
    memory_s = None
    if forgetting is None:
        memory_days = DEFAULT_MEMORY_DAYS if memory_days is None else _number(memory_days, "memory_days")
        if not memory_days > 0:
            raise InputError(f"memory_days is {memory_days!r}; it must be positive")
        if sample_period_s is None:
            raise InputError(
                "an adaptive model's memory in days needs the sample period (sample_period_s, or a time column "
                "in the training file) to become a forgetting factor per sample"
            )
        period = _number(sample_period_s, "sample_period_s")
        if not period > 0:
            raise InputError(f"sample_period_s is {period!r}; it must be positive")
        memory_s = memory_days * 86400.0
        if memory_s <= period:
            raise InputError(f"a memory of {memory_days!r} days is not longer than one sample period ({period:g} s)")
        forgetting = math.exp(-period / memory_s)
    else:
        forgetting = _number(forgetting, "forgetting")
        if not 0 < forgetting < 1:
            raise InputError(f"forgetting is {forgetting!r}; it must be in (0, 1)")
    if isinstance(cadence_s, bool) or not isinstance(cadence_s, (int, np.integer)) or cadence_s < 1:
        raise InputError(f"cadence_s must be a whole number of seconds >= 1, got {cadence_s!r}")
    n = record.get("n_train")
    if isinstance(n, bool) or not isinstance(n, int) or n < 2:
        raise InputError(f"the model record's 'n_train' must be its training rows (an integer >= 2), got {n!r}")
    std = np.asarray(record["Train_X_std"], dtype=float)
    eigval = np.asarray(record["featValue"], dtype=float)
    eigvec = np.asarray(record["featVec"], dtype=float)
    correlation = (eigvec * eigval) @ eigvec.T
    covariance = correlation * np.outer(std, std)
    covariance = (covariance + covariance.T) / 2
    state = {
        "forgetting": forgetting,
        "cadence_s": int(cadence_s),
        "guard_s": guard_s,
        "max_step": max_step,
        "memory_s": memory_s,
        "sample_period_s": sample_period_s,
        "weight": float(n),
        "weight_sq": float(n),
        "effective_rows": float(n),
        "learnt_samples": 0,
        "parent": None,
        "through": None,
        "capped": False,
        "step": 0.0,
        "step_scale": 1.0,
        "mean": [float(v) for v in record["Train_X_mean"]],
        "covariance": covariance.tolist(),
    }
    new_record = {**copy.deepcopy(dict(record)), "adaptive": state}
    check_record(new_record)
    return _rewrapped(description, new_record)


def _rewrapped(description, record: dict):
    from .record import checked_description, checked_record

    if isinstance(description, Mapping) and "para" in description:
        out = copy.deepcopy(dict(description))
        out["para"] = {**out["para"], "Model_info": record}
        return checked_description(out)
    return checked_record(record)


def updated(description, X, *, parent_version: str, through):
    """The next version of an adaptive model, having learnt the samples X.

    X: (n, p) raw values of the record's points in record order, only the
    usable samples, in time order, no NaN; n may be 0, and then only
    "through" and "parent" change. `parent_version` is the version of
    `description`; `through` the end of the span X comes from.
    """
    record = _model_info(description)
    adapt = adaptation(record)
    if adapt is None:
        raise InputError("the model is not adaptive: it has no 'adaptive' key (make it adaptive when training it)")
    from .record import version_text

    parent_version = version_text(parent_version)
    through = through_text(through)
    state = dict(record["adaptive"])
    m = len(record["Train_X_mean"])
    try:
        X = np.asarray(X, dtype=float)
    except (TypeError, ValueError) as exc:
        raise InputError(f"the samples to learn must be an array of numbers: {exc}") from None
    if X.size == 0:
        X = X.reshape(0, m)
    if X.ndim != 2 or X.shape[1] != m:
        raise InputError(f"the samples to learn must be rows of {m} values (the model's points), got shape {X.shape}")
    if not np.all(np.isfinite(X)):
        i, j = (int(v) for v in np.argwhere(~np.isfinite(X))[0])
        names = record.get("point_names") or []
        point = repr(names[j]) if j < len(names) else f"{j}"
        raise InputError(
            f"the samples to learn must be complete and finite: row {i}, point {point} (index {j}) is {float(X[i, j])!r}"
        )
    state.update(parent=parent_version, through=through)
    new_record = copy.deepcopy(dict(record))
    if X.shape[0] == 0:
        state.update(capped=False, step=0.0, step_scale=1.0)
        new_record["adaptive"] = state
        return _rewrapped(description, new_record)

    # The thread count depends on the sizes alone, so a service and a
    # replay round the products the same way.
    n = X.shape[0]
    with blas_threads(2.0 * n * m * m + 10.0 * m**3):
        return _learnt(description, new_record, state, adapt, X)


def _learnt(description, new_record: dict, state: dict, adapt: Adaptation, X: np.ndarray):
    mean = np.asarray(state["mean"], dtype=float)
    covariance = np.asarray(state["covariance"], dtype=float)
    weight, weight_sq = float(state["weight"]), float(state["weight_sq"])
    full = fold_in(mean, covariance, weight, weight_sq, X, adapt.forgetting)
    std = np.sqrt(np.diag(covariance))
    step = float(np.max(np.abs(full[0] - mean) / std))
    scale = 1.0 if step <= adapt.max_step else adapt.max_step / step
    if scale < 1.0:
        old = (mean, covariance, weight, weight_sq)
        full = tuple(o + scale * (f - o) for o, f in zip(old, full))
    mean, covariance, weight, weight_sq = full
    covariance = (covariance + covariance.T) / 2
    state.update(
        mean=mean.tolist(),
        covariance=covariance.tolist(),
        weight=float(weight),
        weight_sq=float(weight_sq),
        effective_rows=float(weight * weight / weight_sq),
        learnt_samples=int(state.get("learnt_samples", 0)) + int(X.shape[0]),
        capped=scale < 1.0,
        step=step,
        step_scale=scale,
    )
    new_record.update(_scoring_keys(new_record, mean, covariance, weight * weight / weight_sq))
    new_record["adaptive"] = state
    return _rewrapped(description, new_record)


def fold_in(mean, covariance, weight, weight_sq, X, lam):
    """(mean, covariance, W, W2) after the rows of X, in time order, with forgetting lam per row.

    The state's weights are multiplied by lam**n, the rows weigh
    lam**(n-1) ... lam**0; the covariance is the reliability-weighted one,
    scatter / (W - W2 / W).
    """
    n = X.shape[0]
    w = lam ** np.arange(n - 1, -1, -1, dtype=float)
    v, v2 = float(w.sum()), float(np.dot(w, w))
    decay = lam**n
    old_w, old_w2 = decay * weight, decay * decay * weight_sq
    scatter = covariance * (weight - weight_sq / weight) * decay
    block_mean = (w @ X) / v
    D = X - block_mean
    block_scatter = (D * w[:, None]).T @ D
    new_w = old_w + v
    delta = block_mean - mean
    new_mean = mean + delta * (v / new_w)
    new_scatter = scatter + block_scatter + np.outer(delta, delta) * (old_w * v / new_w)
    new_w2 = old_w2 + v2
    return new_mean, new_scatter / (new_w - new_w2 / new_w), new_w, new_w2


def _scoring_keys(record: Mapping, mean, covariance, rows: float) -> dict:
    """What pca reads, from the state: as training makes it, at the effective rows."""
    from .components import by_parallel_analysis, by_share, KChoice
    from .training import _check_rank, control_limits, eigenpairs

    std = np.sqrt(np.diag(covariance))
    if not np.all(std > 0):
        j = int(np.argmin(std))
        raise InputError(f"the update leaves point {j} without variance; an adaptive model needs every point to vary")
    R = covariance / np.outer(std, std)
    eigval, eigvec = eigenpairs(R)
    eigval = np.clip(eigval, 0.0, None)
    m = eigval.shape[0]
    rule = _k_rule(record)
    if rule == "share":
        choice = by_share(eigval, float(record["share"]))
    elif rule == "parallel":
        choice = by_parallel_analysis(eigval, max(int(round(rows)), 2))
    else:
        choice = KChoice(int(record["K"]), "given", f"K = {record['K']} given")
    K = min(max(choice.K, 1), m - 1)
    _check_rank(eigval, K, max(int(rows), m))
    theory = control_limits(eigval, K, rows)
    factor = float(record.get("limit_factor", 1.0) or 1.0)
    return {
        "Train_X_mean": [float(v) for v in mean],
        "Train_X_std": [float(v) for v in std],
        "featValue": eigval.tolist(),
        "featVec": eigvec.tolist(),
        "K": int(K),
        "T2CUL_99": theory["T2CUL_99"],
        "QCUL_99": theory["QCUL_99"],
        "Kesi_99": factor * theory["Kesi_99"],
        "Kesi_99_theory": theory["Kesi_99"],
        "explained_share": float(eigval[:K].sum() / eigval.sum()),
        "k_rule_note": choice.note,
    }
