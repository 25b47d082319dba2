"""Planning a backfill and running its windows on Dask.

The driving process reads the models from the morvain store, cuts every
job into windows, skips those the manifest has as done, and hands the rest
to a dask.distributed cluster: a LocalCluster of single-threaded worker
processes on loopback by default, or an existing cluster by address. A
worker process scores one window at a time, since ``quorvel.pca`` keeps the
interpreter lock for the whole call; more processes, here or on other
machines, are what makes a backfill faster.

The tasks carry the model description record itself, so workers need no
access to the model store; they do need the history source (the historian
named by their own QUORVEL_HISTORIAN_HOST setting, or the history
directory) and the output directory at the same path. Only a bounded
number of windows is submitted at a time, so a backfill of a hundred
thousand windows costs the driver and the scheduler no more memory than
one of a hundred.
"""

from __future__ import annotations

import itertools
import logging
import os
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional, Sequence, TextIO, Union

from .dataset import remove_temporaries
from .jobs import Job, Window, cut_windows
from .manifest import Manifest, Outcome
from .progress import Progress, Tally
from .task import HISTORIAN, WindowTask, run_window

from quorvel_services.errors import InputError

__all__ = ["BackfillResult", "PlanError", "local_cluster", "plan", "run_backfill"]

#: The default window: one day.
DEFAULT_WINDOW_SECONDS = 86_400

# Windows kept submitted per worker thread: one running, one waiting, so a
# worker never idles while the driver hears about its last window.
_IN_FLIGHT_PER_THREAD = 4
# The driver stores outcomes in batches; a kill loses at most this much
# bookkeeping, and the windows concerned are simply done again.
_FLUSH_EVERY_SECONDS = 1.0
_FLUSH_EVERY_OUTCOMES = 256
_REFRESH_WORKERS_SECONDS = 5.0


class PlanError(InputError):
    """A job cannot be planned (unknown model or version, a window too short)."""


@dataclass
class BackfillResult:
    out: Path
    windows: int  #: windows in the plan
    skipped: int  #: done by an earlier run
    tally: Tally
    failures: list = field(default_factory=list)  #: (Window, error) of every failed window of the plan

    @property
    def complete(self) -> bool:
        return self.skipped + self.tally.done == self.windows


@dataclass(frozen=True)
class _Planned:
    windows: list
    tasks: dict  #: (model id, version) -> description record


def plan(jobs: Sequence[Job], window_seconds: int = DEFAULT_WINDOW_SECONDS, store=None) -> _Planned:
    """Look the models up and cut every job into windows."""
    import morvain

    from quorvel_services.monitoring import monitored_model

    if isinstance(window_seconds, bool) or not isinstance(window_seconds, int) or window_seconds <= 0:
        raise PlanError(f"the window must be a positive whole number of seconds, got {window_seconds!r}")
    windows: list[Window] = []
    models: dict[tuple[str, str], dict] = {}
    where: dict[tuple[str, str], str] = {}
    for job in jobs:
        try:
            stored = morvain.show(job.model_id, job.version, path=store)
        except (LookupError, ValueError, morvain.StoreError) as exc:
            raise PlanError(f"{job.where}: {exc}") from None
        # "v-test" names the newest version; the results are filed under the
        # version it named today, so a rerun after a retraining cannot mix two.
        key = (stored.model_id, stored.version)
        if key in where:
            raise PlanError(f"{job.where}: model {key[0]} version {key[1]!r} is already listed at {where[key]}")
        where[key] = job.where
        try:
            model = monitored_model(stored.description)
        except ValueError as exc:
            raise PlanError(f"{job.where}: model {key[0]} version {key[1]!r}: {exc}") from None
        resolved = Job(key[0], key[1], job.start, job.end, job.interval, job.where)
        try:
            windows.extend(cut_windows(resolved, model.lags, window_seconds))
        except ValueError as exc:
            raise PlanError(str(exc)) from None
        models[key] = stored.description
    return _Planned(windows, models)


def local_cluster(workers: Optional[int] = None, *, secure: bool = True):
    """A LocalCluster of `workers` (default: the cores) single-threaded processes, on loopback only.

    `secure` (the default) gives it temporary TLS credentials that only this
    process holds: a scheduler accepts any client that reaches its port and
    runs the code it sends, and loopback is reachable by every account of
    the machine. Connect to such a cluster through the object, not its
    address.
    """
    from distributed import LocalCluster

    return LocalCluster(
        n_workers=workers if workers is not None else (os.cpu_count() or 1),
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address=None,
        # without a dashboard the scheduler still serves its health routes,
        # by default on every interface at 8787: keep them on loopback, on a
        # free port, so that two backfills of one machine do not collide
        scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
        silence_logs=logging.ERROR,
        security=True if secure else None,
    )


def _connect(workers: Optional[int], scheduler):
    from distributed import Client

    if scheduler is not None:
        # an address (Dask's configuration holds its TLS credentials, if it
        # uses tls://) or a cluster object, which brings its own
        return Client(scheduler, timeout="30s", set_as_default=False), None
    cluster = local_cluster(workers)
    try:
        return Client(cluster, set_as_default=False), cluster
    except BaseException:
        cluster.close()
        raise


def _threads(client) -> int:
    return max(1, sum(client.nthreads().values()))


def _failed(window: Window, exc: BaseException) -> Outcome:
    name = type(exc).__name__
    text = str(exc).strip()
    return Outcome(window.key, "failed", error=f"worker: {name}: {text}" if text else f"worker: {name}")


def run_backfill(
    jobs: Sequence[Job],
    out: Union[str, os.PathLike],
    *,
    window_seconds: int = DEFAULT_WINDOW_SECONDS,
    source: str = HISTORIAN,
    workers: Optional[int] = None,
    scheduler=None,
    store=None,
    progress: Optional[TextIO] = None,
    on_outcome: Optional[Callable[[Window, Outcome], None]] = None,
) -> BackfillResult:
    """Score every window of `jobs` not yet done in `out`; see the package docs.

    `source` is HISTORIAN or a history directory. `workers` (default: the
    number of cores) sizes the LocalCluster started for this run;
    `scheduler` is an existing cluster instead, by address or as a
    dask.distributed cluster object. `progress`
    receives the progress line; `on_outcome` is called in this process for
    every window as it finishes, after its outcome is known.
    """
    if workers is not None and scheduler is not None:
        raise InputError("give either workers or a scheduler address, not both")
    if workers is not None and (isinstance(workers, bool) or not isinstance(workers, int) or workers < 1):
        raise InputError(f"workers must be a whole number of at least 1, got {workers!r}")
    # Workers of a cluster elsewhere write from their own working folder: a
    # relative path would put their files there and not in `out`.
    out = Path(out).resolve()
    if source != HISTORIAN:
        from quorvel_services.sources.files import history_directory

        # index the directory once here too, so a bad directory stops the run
        # before any window, with one message instead of one per window
        source = str(history_directory(source).path.resolve())
    planned = plan(jobs, window_seconds, store)
    with Manifest(out) as manifest:
        remove_temporaries(out)
        todo, skipped = manifest.pending(planned.windows)
        tally = Tally(windows=len(todo), samples=sum(window.samples for window in todo), skipped=skipped)
        if todo:
            try:
                _run_windows(todo, planned, manifest, tally, str(out), source, workers, scheduler, progress, on_outcome)
            finally:
                # a worker killed while writing leaves its temporary file;
                # the window itself was given to another worker
                remove_temporaries(out)
        failures = manifest.failures(planned.windows)
    return BackfillResult(out, len(planned.windows), skipped, tally, failures)


def _run_windows(todo, planned, manifest, tally, out, source, workers, scheduler, stream, on_outcome) -> None:
    from distributed import as_completed

    bar = Progress(tally, stream)
    pending_outcomes: list[tuple[Window, Outcome]] = []
    last_flush = time.monotonic()

    def flush() -> None:
        nonlocal last_flush
        if pending_outcomes:
            manifest.record(pending_outcomes)
            pending_outcomes.clear()
        last_flush = time.monotonic()

    client, cluster = _connect(workers, scheduler)
    # the rate is that of the cluster at work, not of its start-up
    tally.started = time.monotonic()
    try:
        bar.update(force=True)
        queue = iter(todo)
        running: dict = {}
        limit = _IN_FLIGHT_PER_THREAD * _threads(client)
        limit_checked = time.monotonic()
        # results come with the completions, and errors as values: the task
        # never raises, so an error is the cluster giving up on a window
        finished = as_completed(loop=client.loop, with_results=True, raise_errors=False)

        def submit_more() -> None:
            windows = list(itertools.islice(queue, max(0, limit - len(running))))
            if not windows:
                return
            tasks = []
            for window in windows:
                tasks.append(WindowTask(window, planned.tasks[(window.model_id, window.version)], source, out))
            # one message to the scheduler for the whole batch
            futures = client.map(run_window, tasks, pure=False)
            running.update(zip(futures, windows))
            finished.update(futures)

        submit_more()
        for batch in finished.batches():
            for future, outcome in batch:
                window = running.pop(future)
                if not isinstance(outcome, Outcome):
                    outcome = _failed(window, outcome[1] if isinstance(outcome, tuple) else outcome)
                future.release()
                tally.planned_rows_finished += window.samples
                tally.fetch_seconds += outcome.fetch_seconds
                tally.score_seconds += outcome.score_seconds
                tally.write_seconds += outcome.write_seconds
                tally.warned += outcome.warnings is not None
                if outcome.status == "done":
                    tally.done += 1
                    tally.rows += outcome.rows
                    tally.alarms += outcome.alarms
                else:
                    tally.failed += 1
                pending_outcomes.append((window, outcome))
                if on_outcome is not None:
                    on_outcome(window, outcome)
            if len(pending_outcomes) >= _FLUSH_EVERY_OUTCOMES or time.monotonic() - last_flush >= _FLUSH_EVERY_SECONDS:
                flush()
            if time.monotonic() - limit_checked >= _REFRESH_WORKERS_SECONDS:
                limit = _IN_FLIGHT_PER_THREAD * _threads(client)
                limit_checked = time.monotonic()
            submit_more()
            bar.update()
        tally.stop()
        bar.update(force=True)
    finally:
        tally.stop()
        flush()
        bar.close()
        client.close()
        if cluster is not None:
            cluster.close()
