"""Serve a few points from a historian store and read them back with
quorvel.get_history_value, the way the demonstration driver does.

    python examples/historian_round_trip.py [ADDRESS]

ADDRESS is the loopback address to serve on (default 127.0.0.1); the port
is always 9000, the one quorvel asks.
"""

import os
import sys
import tempfile
from datetime import datetime, timedelta

import quorvel
from quorvel_standins.historian import running_historian
from quorvel_standins.historian_store import load_columns

host = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1"

with tempfile.TemporaryDirectory() as folder:
    store = os.path.join(folder, "plant.sqlite")
    start = datetime(2020, 6, 11, 8, 0, 0)
    times = [start + timedelta(minutes=k) for k in range(61)]
    load_columns(store, times, {
        "DCS1:FI1001.PV": [120.0 + 0.1 * k for k in range(61)],
        "DCS1:TI1003.PV": [182.0 - 0.05 * k for k in range(61)],
    })

    # quorvel reads the historian's address from this setting at every call
    os.environ["QUORVEL_HISTORIAN_HOST"] = host
    with running_historian(store, host, 9000) as url:
        print(f"historian at {url}")
        data = quorvel.get_history_value(
            "DCS1:FI1001.PV,DCS1:TI1003.PV",
            "2020-06-11 08:00:00,2020-06-11 09:00:00",
            600000,  # every ten minutes, in milliseconds
        )

print(f"history matrix: {data.shape[0]} samples x {data.shape[1]} points")
print(data)
