"""Adaptive models against fixed ones: a drifting synthetic plant, and the Tennessee Eastman runs.

The drifting plant (made here, seed 24 by default; nothing of it comes from
a real process): 12 points x1 ... x12, a sample a minute, driven by 3
latent AR(1) factors (coefficient 0.9, unit variance) through fixed random
loadings, plus AR(1) noise (coefficient 0.3) of standard deviation 0.25 on
every point, each point then put into its own units (an offset of 20 to 200
and a scale of 0.5 to 5). "std" below is a point's standard deviation in
normal operation at the start, known exactly from the loadings and the
noise. The plant runs 194 days from 2026-01-01 00:00: the first 14 days
train the model (``morvain.train`` with its defaults), the 180 after them
(six months of 30 days) are monitored. Over the whole run:

* the operating point drifts linearly: x1 by +2.5 std, x2 by -2, x3 by +3
  and x4 by -1.5 std (catalyst ageing, fouling);
* one correlation drifts: the loadings of x5 turn, at constant variance,
  by 120 degrees in the factors' space, so its correlation with the other
  points changes sign over the months (printed at the start and the end).

Faults, each on one point, on top of the drift, at the times the run
prints: 14 step faults of 3 std lasting 6 hours (every 12 days and 7 hours
from day 17, on x1 ... x12 in turn and again on x1 and x2); 3 ramp faults
reaching 4 std over one day, then held 12 hours, then gone (days 35, 97
and 158, on x2, x5 and x8); beyond the targets, one slow ramp reaching
4 std over 7 days, held a day (from day 104, on x10). Fault-free samples are
all the others.

Two models score the monitored span: the fixed model (the trained record as
it is) and the adaptive one (``morvain.adaptive.make_adaptive`` of the same
record with its defaults for a sample a minute), updated day by day exactly
as the service updates it, by ``quorvel_services.monitoring.adaptation.replay``
over a history source held in memory: each version scores (``score_span``)
up to its next cadence boundary (``morvain.adaptive.boundaries``); the span
it scored is scored again from ``guard_s`` before it, its usable samples
(``adaptation.usable_samples``: status "ok", within the limit, no held
value, outside every alarm episode of the 3-of-5 rule widened by the guard)
are learnt (``morvain.adaptive.updated``) and saved in a scratch model store
under ``version_name(...)``, and the new version scores on.

As the reference, the fixed model also scores the same plant (the same
noise and faults) without the drift ("no drift"): what the model would do
if the plant stood still.

Figures: per month of the monitored span, the false alarms (share of the
fault-free samples above their limit; and alarms the 3-of-5 rule of
``quorvel_services.monitoring.alarms`` raises outside the faults); per step
fault the share of its samples above the limit; per ramp, the first alarm of
the 3-of-5 rule (hours into the ramp and the fault's size then, in std), the
share above the limit over its last 12 hours of rise and its hold, and how
far the adaptive model's mean of the point moved over the fault (in std):
a ramp is "alarmed before learnt" when an alarm is raised while it rises
and its samples stay above the limit to its end.

Tennessee Eastman: a model trained on d00.dat (morvain's defaults, the 52
variables and the 33 of Yin et al. 2012), made adaptive with the defaults
for a sample every 3 minutes; each test run dNN_te.dat is replayed from
that trained version as above (plant times from 2026-01-01 00:00, every 3
minutes), against the fixed model: detection (share of rows 160 ... 959
above the limit, mean over the 21 faults) and false alarms on d00_te.dat.
Nothing is tuned on the test runs; the defaults are those of
morvain.adaptive.

    python bench/adaptive_drift.py [--quick] [--seed S] [--data FOLDER] [--no-tep]

--quick monitors 60 days instead of 180 (the faults and the drift's rates
kept; drift, faults and months past day 74 dropped) and replays the TEP runs
on the 52 variables only.
"""

from __future__ import annotations

import argparse
import contextlib
import datetime as _dt
import math
import pathlib
import sys
import tempfile
import time
import warnings
from dataclasses import dataclass

import numpy as np

from _tep_data import ALL, DEFAULT_DATA, NAMES, ONSET, REDUCED, load

START = _dt.datetime(2026, 1, 1)
POINTS, FACTORS = 12, 3
FACTOR_AR, NOISE_AR, NOISE_STD = 0.9, 0.3, 0.25
TRAIN_DAYS, MONITOR_DAYS, QUICK_DAYS, MONTH_DAYS = 14, 180, 60, 30
#: Linear drift of the operating point over the whole run, in std: point index -> total move.
MEAN_DRIFT = {0: 2.5, 1: -2.0, 2: 3.0, 3: -1.5}
#: The point whose loadings turn, and by how much over the whole run.
TURNING_POINT, TURN_DEGREES = 4, 120.0
MINUTE = 60
TEP_PERIOD_S = 180
TEP_SETS = {"52": ALL, "33": REDUCED}
TEP_FAULTS = range(1, 22)


@dataclass(frozen=True)
class Fault:
    kind: str  # "step", "ramp" or "slow ramp"
    point: int
    start: int  # row of the plant (minutes since START)
    rise: int  # rows over which it reaches its size (0 for a step)
    hold: int  # rows it then stays at its size
    size: float  # in std of the point

    @property
    def end(self) -> int:
        return self.start + self.rise + self.hold

    def profile(self) -> np.ndarray:
        if self.rise == 0:
            return np.full(self.hold, self.size)
        ramp = self.size * np.arange(1, self.rise + 1) / self.rise
        return np.concatenate([ramp, np.full(self.hold, self.size)])


def faults(days: int) -> list:
    """The faults of a plant run of `days` days (those that end inside it)."""
    day, hour = 1440, 60
    out = []
    for k in range(14):
        start = 17 * day + k * (12 * day + 7 * hour)
        out.append(Fault("step", k % POINTS, start, 0, 6 * hour, 3.0))
    for start_day, point in ((35, 1), (97, 4), (158, 7)):
        out.append(Fault("ramp", point, start_day * day + 5 * hour, day, 12 * hour, 4.0))
    out.append(Fault("slow ramp", 9, 104 * day + 2 * hour, 7 * day, day, 4.0))
    out = sorted((f for f in out if f.end <= days * day), key=lambda f: f.start)
    for a, b in zip(out, out[1:]):
        assert a.end + 12 * hour <= b.start, (a, b)  # every fault apart from the next
    return out


def plant(seed: int, days: int, drift: bool = True):
    """(raw samples, their times, point names, std per point, fault list, correlation note).

    drift=False: the same plant, the same noise and faults, without the drift (the reference).
    """
    from scipy.signal import lfilter

    rng = np.random.default_rng(seed)
    n = days * 1440
    loadings = rng.normal(size=(FACTORS, POINTS)) * np.array([1.2, 0.9, 0.6])[:, None]
    offset = rng.uniform(20.0, 200.0, POINTS)
    scale = rng.uniform(0.5, 5.0, POINTS)
    burn = 500
    factors = lfilter([1.0], [1.0, -FACTOR_AR], rng.normal(size=(n + burn, FACTORS)) * math.sqrt(1 - FACTOR_AR**2),
                      axis=0)[burn:]
    noise = lfilter([1.0], [1.0, -NOISE_AR], rng.normal(size=(n + burn, POINTS)) * math.sqrt(1 - NOISE_AR**2),
                    axis=0)[burn:] * NOISE_STD
    std = np.sqrt((loadings**2).sum(axis=0) + NOISE_STD**2)  # of each point, in its standardised units
    progress = np.arange(n) / (n - 1)  # 0 at the start, 1 at the end of the run (the drift's clock)
    # The turning loadings: the start vector rotated towards a vector of the
    # same length orthogonal to it, so the point's variance stays the same.
    first = loadings[:, TURNING_POINT].copy()
    other = rng.normal(size=FACTORS)
    other -= other @ first / (first @ first) * first
    other *= np.linalg.norm(first) / np.linalg.norm(other)
    angle = np.deg2rad(TURN_DEGREES) * progress * drift
    X = factors @ loadings + noise
    turned = (factors @ first) * np.cos(angle) + (factors @ other) * np.sin(angle)
    X[:, TURNING_POINT] = turned + noise[:, TURNING_POINT]
    for j, move in MEAN_DRIFT.items():
        X[:, j] += move * std[j] * progress * drift
    fault_list = faults(days)
    for fault in fault_list:
        X[fault.start:fault.end, fault.point] += fault.profile() * std[fault.point]

    def correlations(load):
        cov = load.T @ load + NOISE_STD**2 * np.eye(POINTS)
        d = np.sqrt(np.diag(cov))
        return cov / np.outer(d, d)

    begin = correlations(loadings)
    last = loadings.copy()
    last[:, TURNING_POINT] = first * np.cos(angle[-1]) + other * np.sin(angle[-1])
    finish = correlations(last)
    partner = int(np.argmax(np.abs(np.delete(begin[TURNING_POINT], TURNING_POINT))))
    partner += partner >= TURNING_POINT
    note = (f"correlation of x{TURNING_POINT + 1} with x{partner + 1}: {begin[TURNING_POINT, partner]:+.2f} at the "
            f"start, {finish[TURNING_POINT, partner]:+.2f} at the end of the run")
    raw = offset + scale * X
    times = [START + _dt.timedelta(minutes=i) for i in range(n)]
    return raw, times, [f"x{j + 1}" for j in range(POINTS)], std * scale, fault_list, note


# --------------------------------------------------------------------------
# Replaying the service


class FrameSource:
    """A history source over samples held in memory (the protocol of quorvel_services.sources)."""

    def __init__(self, raw, times, names):
        import pandas as pd

        self.frame = pd.DataFrame(raw, columns=names, index=pd.DatetimeIndex(times, name="time"))

    def window(self, points, start, end, interval):
        import pandas as pd

        ticks = pd.date_range(start, end, freq=pd.Timedelta(seconds=interval), name="time")
        return self.frame[list(points)].reindex(ticks)


def replayed(description, raw, times, names, interval_s, store, model_id):
    """(scored frame with the column "version", {version: description} of every version saved) of an
    adaptive model over raw, from its trained version "v1" stored in `store`.

    quorvel_services.monitoring.adaptation.replay: each version scores up to
    its next cadence boundary, the span it scored is learnt and saved, and
    the new version scores on, as the service does it period by period.
    """
    import pandas as pd

    import morvain
    from quorvel_services.monitoring.adaptation import replay

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        segments = replay(store, model_id, "v1", description, FrameSource(raw, times, names), times[0], times[-1],
                          interval_s)
    frames = [s.frame.assign(version=s.version) for s in segments]
    # every version saved, the one learnt at the last boundary too
    versions = {e.version: e.description for e in morvain.list_models(path=store) if e.model_id == model_id}
    return pd.concat(frames), versions


def scratch_store(folder: pathlib.Path, model_id: str, description) -> pathlib.Path:
    import morvain

    path = folder / f"{model_id}.sqlite"
    morvain.save(model_id, "v1", description, path=path)
    return path


def fixed_frame(description, raw, times, names):
    import pandas as pd

    from quorvel_services.monitoring.window import score_window

    window = pd.DataFrame(raw, columns=names, index=pd.DatetimeIndex(times, name="time"))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return score_window(description, window)


def alarm_spans(frame):
    """(raised, closed) row numbers (into frame) of the alarms of the 3-of-5 rule; closed None while open."""
    import pandas as pd

    from quorvel_services.monitoring.alarms import alarm_episodes

    def row(text):
        return int(frame.index.get_indexer([pd.Timestamp(text)])[0])

    return [(row(e["raised"]), None if e["closed"] is None else row(e["closed"])) for e in alarm_episodes(frame)]

# --------------------------------------------------------------------------
# The drifting plant's figures


def first_alarm(spans, start, stop):
    """Rows from `start` to the first alarm open at some row of start ... stop - 1 (0 for one raised
    before and still open at start), or None."""
    for raised, closed in spans:
        if start <= raised < stop:
            return raised - start
        if raised < start and (closed is None or closed > start):
            return 0
    return None


def drifting_plant(args, folder):
    import morvain

    monitor_days = QUICK_DAYS if args.quick else MONITOR_DAYS
    clock = time.perf_counter()
    raw, times, names, std, fault_list, note = plant(args.seed, TRAIN_DAYS + MONITOR_DAYS)
    n = (TRAIN_DAYS + monitor_days) * 1440
    train_rows = TRAIN_DAYS * 1440
    record = morvain.train(raw[:train_rows], names)
    fixed = morvain.describe(record)
    adaptive_description = morvain_adaptive().make_adaptive(fixed, sample_period_s=MINUTE)
    params = morvain_adaptive().adaptation(adaptive_description)
    store = scratch_store(folder, "drift", adaptive_description)

    mon_raw, mon_times = raw[train_rows:n], times[train_rows:n]
    fixed_scored = fixed_frame(fixed, mon_raw, mon_times, names)
    still_raw = plant(args.seed, TRAIN_DAYS + MONITOR_DAYS, drift=False)[0]
    still_scored = fixed_frame(fixed, still_raw[train_rows:n], mon_times, names)
    adaptive_scored, versions = replayed(adaptive_description, mon_raw, mon_times, names, MINUTE, store, "drift")
    seconds = time.perf_counter() - clock
    assert len(fixed_scored) == len(adaptive_scored) == len(mon_raw)
    capped = sum(bool(d["para"]["Model_info"]["adaptive"].get("capped")) for d in versions.values())
    Ks = sorted({int(d["para"]["Model_info"]["K"]) for d in versions.values()})

    print(f"Drifting plant (seed {args.seed}): {POINTS} points, {FACTORS} factors, a sample a minute; trained on "
          f"{TRAIN_DAYS} days from {START:%Y-%m-%d}, {monitor_days} days monitored")
    print(f"  {note}")
    print(f"  model: K = {record['K']} ({record['k_rule']}), limit factor {record['limit_factor']:.3f}")
    print(f"  adaptive (morvain's defaults): forgetting {params.forgetting:.8f} per sample (memory "
          f"{params.memory_samples * MINUTE / 86400:.1f} days), cadence {params.cadence_s / 3600:g} h, guard "
          f"{params.guard_s / 3600:g} h, max_step {params.max_step} std; {len(versions) - 1} versions saved "
          f"({capped} capped), K of the versions {Ks[0]}-{Ks[-1]}; {seconds:.0f} s")
    print()

    local = [Fault(f.kind, f.point, f.start - train_rows, f.rise, f.hold, f.size)
             for f in fault_list if f.start >= train_rows and f.end <= n]
    in_fault = np.zeros(len(mon_raw), bool)
    for f in local:
        in_fault[f.start:f.end] = True
    models = {"fixed": fixed_scored, "adaptive": adaptive_scored, "no drift": still_scored}
    above = {k: v["alarm"].to_numpy(bool) for k, v in models.items()}
    spans = {k: alarm_spans(v) for k, v in models.items()}
    # an alarm is false when it is raised outside every fault
    false_raised = {k: np.array([r for r, _ in s if not in_fault[r]], dtype=int) for k, s in spans.items()}

    head = (f"{'month':>5} {'days':>9} | {'FA fixed':>8} {'adaptive':>8} {'no drift':>8} | "
            f"{'alarms fixed':>12} {'adaptive':>8} {'no drift':>8}")
    print("False alarms on the fault-free samples, per month of the monitored span: share above the limit, and")
    print("alarms raised by the 3-of-5 rule outside the faults. \"no drift\": the fixed model on the same plant,")
    print("the same noise and faults, without the drift (the reference)")
    print(head)
    print("-" * len(head))
    per_month = {}
    months = int(math.ceil(monitor_days / MONTH_DAYS))
    for m in range(months + 1):
        if m < months:
            first_day, last_day = m * MONTH_DAYS, min((m + 1) * MONTH_DAYS, monitor_days)
            label = f"{m + 1}"
        else:
            first_day, last_day, label = 0, monitor_days, "all"
        rows = slice(first_day * 1440, last_day * 1440)
        free = ~in_fault[rows]
        shares = {k: float(np.mean(a[rows][free])) for k, a in above.items()}
        counts = {k: int(np.sum((r >= rows.start) & (r < rows.stop))) for k, r in false_raised.items()}
        per_month[label] = shares
        span = f"{TRAIN_DAYS + first_day}-{TRAIN_DAYS + last_day}"
        print(f"{label:>5} {span:>9} | " + " ".join(f"{shares[k]:8.1%}" for k in models) + " | "
              + f"{counts['fixed']:12d} {counts['adaptive']:8d} {counts['no drift']:8d}")
    print()

    print("Step faults (3 std, 6 h): share of their samples above the limit")
    head = f"{'point':>5} {'starts':>16} | {'fixed':>8} {'adaptive':>8} {'no drift':>8}"
    print(head)
    print("-" * len(head))
    step_rates = {k: [] for k in models}
    for f in (f for f in local if f.kind == "step"):
        for k, a in above.items():
            step_rates[k].append(float(np.mean(a[f.start:f.end])))
        print(f"{'x' + str(f.point + 1):>5} {mon_times[f.start]:%Y-%m-%d %H:%M} | "
              + " ".join(f"{step_rates[k][-1]:8.1%}" for k in models))
    print(f"{'all':>5} {'':>16} | " + " ".join(f"{np.mean(step_rates[k]):8.1%}" for k in models))
    print()

    print("Ramp faults (to 4 std, then held): first alarm of the 3-of-5 rule while the fault rises (hours into it,")
    print("the fault's size then in std; 0 for an alarm open when it starts), share above the limit over the last")
    print("12 h of the rise and the hold, and how far the adaptive model's mean of the point moved over the fault")
    print("(in std; the version in force at its start against the one in force a day after its end)")
    head = (f"{'kind':>9} {'point':>5} {'starts':>16} | {'fixed alarm':>14} {'last 12 h':>9} | "
            f"{'adaptive alarm':>14} {'last 12 h':>9} {'mean moved':>10} | {'no drift alarm':>14} | "
            "alarmed before learnt")
    print(head)
    print("-" * len(head))
    ramps_ok = []
    version_at = adaptive_scored["version"].to_numpy()
    for f in (f for f in local if f.kind != "step"):
        cells, held, alarmed = [], {}, {}
        for k in models:
            at = first_alarm(spans[k], f.start, f.start + f.rise)
            alarmed[k] = at is not None
            held[k] = float(np.mean(above[k][f.start + f.rise - 720:f.end]))
            cells.append(f"{'none':>14}" if at is None else f"{at / 60:6.1f} h {f.size * (at + 1) / f.rise:4.2f}")
            if k != "no drift":
                cells.append(f"{held[k]:9.1%}")
        before = versions[version_at[f.start]]
        after = versions[version_at[min(f.end + 1440, len(version_at) - 1)]]
        name = names[f.point]
        moved = (_model_mean(after, name) - _model_mean(before, name)) / std[f.point]
        ok = alarmed["adaptive"] and held["adaptive"] >= 0.95
        if f.kind == "ramp":
            ramps_ok.append(ok)
        print(f"{f.kind:>9} {'x' + str(f.point + 1):>5} {mon_times[f.start]:%Y-%m-%d %H:%M} | {cells[0]} {cells[1]} | "
              f"{cells[2]} {cells[3]} {moved:+10.2f} | {cells[4]} | {'yes' if ok else 'no'}")
    print()
    monthly = [v for k, v in per_month.items() if k != "all"]
    return {
        "fixed_peak": max(v["fixed"] for v in monthly),
        "adaptive_all": per_month["all"]["adaptive"],
        "adaptive_worst_month": max(v["adaptive"] for v in monthly),
        "steps": float(np.mean(step_rates["adaptive"])),
        "steps_min": float(np.min(step_rates["adaptive"])),
        "steps_reference_min": float(np.min(step_rates["no drift"])),
        "ramps": bool(ramps_ok) and all(ramps_ok),
    }


def _model_mean(description, point):
    info = description["para"]["Model_info"]
    return float(info["Train_X_mean"][list(info["point_names"]).index(point)])


def morvain_adaptive():
    from morvain import adaptive

    return adaptive


# --------------------------------------------------------------------------
# Tennessee Eastman


def tep(args, folder):
    import morvain

    normal = load(args.data / "d00.dat")
    paths = {f: args.data / f"d{f:02d}_te.dat" for f in (0, *TEP_FAULTS)}
    missing = [p.name for p in paths.values() if not p.exists()]
    if missing:
        print(f"missing test runs in {args.data}: {', '.join(missing)}", file=sys.stderr)
        return None
    runs = {f: load(p) for f, p in paths.items()}
    sets = {"52": ALL} if args.quick else TEP_SETS
    times = [START + _dt.timedelta(seconds=TEP_PERIOD_S * i) for i in range(len(runs[0]))]
    print(f"Tennessee Eastman: models trained on {args.data / 'd00.dat'} ({normal.shape[0]} samples); each test run "
          f"replayed from the trained version, plant times from {START:%Y-%m-%d %H:%M}, every 3 minutes")
    head = (f"{'vars':>4} {'K':>3} | {'fixed: FA d00_te':>16} {'FA 160-959':>10} {'mean det.':>9} | "
            f"{'adaptive: FA d00_te':>19} {'FA 160-959':>10} {'mean det.':>9} | {'diff':>6} {'versions/run':>12}")
    results = {}
    lines = []
    for vars_name, cols in sets.items():
        clock = time.perf_counter()
        names = [NAMES[c] for c in cols]
        record = morvain.train(normal[:, cols], names)
        fixed = morvain.describe(record)
        adaptive_description = morvain_adaptive().make_adaptive(fixed, sample_period_s=TEP_PERIOD_S)
        per = {}
        versions = []
        for f, data in runs.items():
            X = np.ascontiguousarray(data[:, cols])
            model_id = f"tep{vars_name}-{f:02d}"
            store = scratch_store(folder, model_id, adaptive_description)
            scored, saved = replayed(adaptive_description, X, times, names, TEP_PERIOD_S, store, model_id)
            x = fixed_frame(fixed, X, times, names)["alarm"].to_numpy(bool)
            per[f] = (x, scored["alarm"].to_numpy(bool))
            versions.append(len(saved) - 1)
        kinds = ("fixed", "adaptive")
        det = {k: [float(np.mean(per[f][i][ONSET:])) for f in TEP_FAULTS] for i, k in enumerate(kinds)}
        fa = {k: (float(np.mean(per[0][i])), float(np.mean(per[0][i][ONSET:]))) for i, k in enumerate(kinds)}
        results[vars_name] = (det, fa)
        params = morvain_adaptive().adaptation(adaptive_description)
        lines.append(
            f"{vars_name:>4} {record['K']:>3} | "
            f"{fa['fixed'][0]:16.1%} {fa['fixed'][1]:10.1%} {np.mean(det['fixed']):9.1%} | "
            f"{fa['adaptive'][0]:19.1%} {fa['adaptive'][1]:10.1%} {np.mean(det['adaptive']):9.1%} | "
            f"{100 * (np.mean(det['adaptive']) - np.mean(det['fixed'])):+6.1f} {np.mean(versions):12.1f}")
        memory_days = 1.0 / (1.0 - params.forgetting) * TEP_PERIOD_S / 86400
        lines.append(f"     adaptive: forgetting {params.forgetting:.8f} per sample (memory {memory_days:.1f} days), "
                     f"cadence {params.cadence_s / 3600:g} h, guard {params.guard_s / 3600:g} h; "
                     f"{time.perf_counter() - clock:.0f} s")
    print(head)
    print("-" * len(head))
    for line in lines:
        print(line)
    print()
    print("Per fault: detection in % (fixed / adaptive)")
    line = f"{'IDV':>3} | " + " | ".join(f"{v + ' vars':>15}" for v in results)
    print(line)
    print("-" * len(line))
    for i, f in enumerate(TEP_FAULTS):
        cells = [f"{100 * det['fixed'][i]:6.1f} {100 * det['adaptive'][i]:6.1f}  " for det, _ in results.values()]
        print(f"{f:>3} | " + " | ".join(cells))
    print()
    return {v: 100 * (np.mean(d["adaptive"]) - np.mean(d["fixed"])) for v, (d, _) in results.items()}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help=f"monitor {QUICK_DAYS} days instead of {MONITOR_DAYS}, TEP on the 52 variables only")
    parser.add_argument("--seed", type=int, default=24, help="seed of the drifting plant (default 24)")
    parser.add_argument("--data", type=pathlib.Path, default=DEFAULT_DATA,
                        help=f"folder of the d00.dat ... d21_te.dat files (default {DEFAULT_DATA})")
    parser.add_argument("--no-tep", action="store_true", help="leave the Tennessee Eastman runs out")
    args = parser.parse_args(argv)

    with tempfile.TemporaryDirectory(prefix="adaptive-drift-") as scratch:
        folder = pathlib.Path(scratch)
        plant_figures = drifting_plant(args, folder)
        tep_figures = None if args.no_tep else tep(args, folder)

    print("Targets")
    print(f"  fixed model's false alarms past 20 % (worst month): {plant_figures['fixed_peak']:.1%} "
          f"{'✓' if plant_figures['fixed_peak'] > 0.20 else '✗'}")
    print(f"  adaptive model's false alarms ≤ 2 % over the whole span: {plant_figures['adaptive_all']:.1%} "
          f"(worst month {plant_figures['adaptive_worst_month']:.1%}) "
          f"{'✓' if plant_figures['adaptive_all'] <= 0.02 else '✗'}")
    print(f"  step faults of 3 std detected in ≥ 95 % of their samples (adaptive): "
          f"mean {plant_figures['steps']:.1%}, least {plant_figures['steps_min']:.1%} (no drift, fixed: least "
          f"{plant_figures['steps_reference_min']:.1%}) {'✓' if plant_figures['steps'] >= 0.95 else '✗'}")
    print(f"  ramps to 4 std over a day alarmed before learnt: {'✓' if plant_figures['ramps'] else '✗'}")
    if tep_figures:
        for v, diff in tep_figures.items():
            print(f"  TEP {v} variables, mean detection within 1 point of the fixed model: {diff:+.1f} "
                  f"{'✓' if abs(diff) <= 1.0 else '✗'}")
    return 0


if __name__ == "__main__":
    with contextlib.suppress(BrokenPipeError):
        sys.exit(main())
