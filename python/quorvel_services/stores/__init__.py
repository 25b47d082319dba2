"""Stores of the operations layer, on morvain's one SQLite helper
(:mod:`morvain.sqlite_file`: opening, WAL, busy time-out, layout version,
read-only reads, hot-journal recovery):

- :mod:`.results_store`: the scored rows of every model version, and the
  service's progress, gaps and alarms inside the same layout version;
- :mod:`.exclusive_lock`: one writer per folder or file (a backfill's
  output folder, a service's results file), naming the holder's pid.
"""

from quorvel_services.stores.exclusive_lock import ExclusiveLock, LockHeldError
from quorvel_services.stores.results_store import ResultsStore, ResultsStoreError, default_results_path

__all__ = ["ExclusiveLock", "LockHeldError", "ResultsStore", "ResultsStoreError", "default_results_path"]
