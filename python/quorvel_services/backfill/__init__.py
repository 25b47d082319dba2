"""Backfill: re-score years of history for many models, on Dask, resumably.

``quorvel-monitor backfill`` (:mod:`quorvel_services.cli.command_backfill`) reads a job file
(:mod:`.jobs`), cuts each job's span into windows, and scores every window as
one Dask task (:mod:`.task`, :mod:`.run`): fetch its history from the
historian or from a directory of history files (:mod:`quorvel_services.sources.files`),
score it with :func:`quorvel_services.monitoring.score_window`, write it as
one Parquet file of a dataset partitioned by model id and version
(:mod:`.dataset`). The manifest (:mod:`.manifest`) records each window as
done or failed, so a rerun finishes an interrupted backfill and retries the
failed windows without losing or duplicating a row. Each job whose windows
are all done gets its alarm episodes by the service's rule (:mod:`.alarms`).
"""

from .alarms import read_alarms
from .dataset import read_results
from .jobs import Cut, Job, JobFileError, Window, cut_windows, read_jobs
from .manifest import ManifestError, Outcome
from .run import (
    DEFAULT_WINDOW_SECONDS,
    BackfillResult,
    ClusterError,
    NoHistoryError,
    PlanError,
    PlanTooLargeError,
    PlanWarning,
    plan,
    run_backfill,
)
from .task import HISTORIAN

__all__ = [
    "DEFAULT_WINDOW_SECONDS",
    "HISTORIAN",
    "BackfillResult",
    "ClusterError",
    "Cut",
    "Job",
    "JobFileError",
    "ManifestError",
    "NoHistoryError",
    "Outcome",
    "PlanError",
    "PlanTooLargeError",
    "PlanWarning",
    "Window",
    "cut_windows",
    "plan",
    "read_alarms",
    "read_jobs",
    "read_results",
    "run_backfill",
]
