"""Train a PCA model on a normal day of the demo plant, then monitor a day
with two faults by calling quorvel.pca directly: no historian, no model
store, just arrays.

    python examples/monitor_window.py

It runs the faulty day twice: once with no point locked, and once with the
faulty thermometer locked. A locked point is one the diagnosis may not
blame, so lock only points you trust: with the faulty one locked, the blame
spreads over its healthy neighbours.
"""

import numpy as np

import morvain
import quorvel
from quorvel_standins.demo_plant import DEFAULT_FAULTS, POINTS, simulate

# A normal day, one sample a minute: the model learns how the ten points
# move together.
normal = simulate("2020-06-09 08:43:34", "2020-06-10 08:43:34", period_s=60, seed=2020)
model = morvain.train(normal.values, point_names=list(POINTS), share=0.9)
print(f"model: {model['K']} components, {100 * model['explained_share']:.1f} % of the variance")

# The monitored day with a bias and a drift. It is simulated a sample a
# minute, like the demo's historian keeps it, and read every five minutes,
# like the demo's request asks: the same samples quorvel-demo monitors.
day = simulate("2020-06-11 08:43:34", "2020-06-12 08:43:34", period_s=60, seed=2020, faults=DEFAULT_FAULTS)
times, values = day.times[::5], day.values[::5]
for fault in DEFAULT_FAULTS:
    print(f"injected: {fault.describe()}")

for locked in ([], ["DCS1:TI1003.PV"]):
    lock = [POINTS.index(name) for name in locked]
    result = quorvel.pca(model, lock, values)

    index = np.array(result["SPE"])  # the combined index of every sample
    flags = np.array(result["paraState"])  # samples x points, 1 where a point is blamed
    print(f"\nlocked: {', '.join(locked) or 'nothing'}")
    print(f"  {np.count_nonzero(index > model['Kesi_99'])} of {len(index)} samples above the limit;"
          f" R = {result['R']:.5f}")
    for j in np.argsort(-flags.sum(axis=0), kind="stable"):
        if flags[:, j].any():
            first = times[np.flatnonzero(flags[:, j])[0]]
            print(f"  {POINTS[j]:<16} blamed in {int(flags[:, j].sum()):>3} samples, first at {first}")
