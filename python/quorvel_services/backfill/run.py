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
directory) and the output directory at the same path. The windows are
made as they are submitted (a plan is a Cut per job, counted before any
window exists), and only a bounded number is submitted at a time, so a
backfill of millions of windows costs the driver and the scheduler no more
memory than one of a hundred. A plan above the size bounds is refused
unless confirmed, and so is a job whose span has no history in its source.
"""

from __future__ import annotations

import datetime as _dt
import itertools
import logging
import os
import time
import warnings
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional, Sequence, TextIO, Union

from .alarms import write_alarms
from .dataset import remove_temporaries
from .jobs import Cut, Job, Window, cut_windows, format_time
from .manifest import Manifest, Outcome
from .progress import Progress, Tally
from .task import HISTORIAN, MAX_MISSING_SHARE, WindowTask, run_window

from quorvel_services.errors import InputError, QuorvelError

__all__ = [
    "BackfillResult", "ClusterError", "NoHistoryError", "PlanError", "PlanTooLargeError", "PlanWarning",
    "check_history", "check_size", "local_cluster", "plan", "run_backfill",
]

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

# The bounds above which a plan is refused without --yes (docs/backfill.md
# gives the reasoning): a million windows is a hundred models over 27 years
# of day windows, a million files and some 200 MB of manifest; a thousand
# million samples is ten times the largest backfill that page describes,
# over 100 GB of Parquet and some 9 hours against one stand-in historian.
MAX_WINDOWS_SETTING = "QUORVEL_BACKFILL_MAX_WINDOWS"
MAX_SAMPLES_SETTING = "QUORVEL_BACKFILL_MAX_SAMPLES"
DEFAULT_MAX_WINDOWS = 1_000_000
DEFAULT_MAX_SAMPLES = 1_000_000_000
#: The failed windows a result lists with their errors; the rest are counted.
FAILURES_KEPT = 100


class PlanError(InputError):
    """A job cannot be planned (unknown model or version, a window too short)."""


class PlanTooLargeError(PlanError):
    """The plan is above the configured bounds and was not confirmed."""


class NoHistoryError(PlanError):
    """A job's span has no history in the source."""


class PlanWarning(UserWarning):
    """Part of a job's span has no history in the source."""


class ClusterError(QuorvelError, RuntimeError):
    """The Dask cluster did not start, or went away during the run."""


@dataclass
class BackfillResult:
    out: Path
    windows: int  #: windows in the plan
    skipped: int  #: done by an earlier run
    tally: Tally
    failures: list = field(default_factory=list)  #: (Window, error) of the first FAILURES_KEPT failed windows
    failed: int = 0  #: failed windows of the plan
    #: (model id, version) -> alarm episodes written, None for a job not complete (see .alarms)
    alarms: dict = field(default_factory=dict)

    @property
    def complete(self) -> bool:
        return self.skipped + self.tally.done == self.windows


@dataclass(frozen=True)
class _Planned:
    cuts: list  #: one Cut per job, its windows made only when asked for
    tasks: dict  #: (model id, version) -> description record
    #: (model id, version) -> the job's max_missing (the scoring's default for those not listed)
    shares: dict = field(default_factory=dict)

    @property
    def windows(self) -> int:
        return sum(len(cut) for cut in self.cuts)

    @property
    def samples(self) -> int:
        return sum(cut.samples for cut in self.cuts)


def plan(jobs: Sequence[Job], window_seconds: int = DEFAULT_WINDOW_SECONDS, store=None) -> _Planned:
    """Look the models up and cut every job into windows (lazily: see Cut)."""
    import morvain

    from quorvel_services.monitoring import monitored_model

    if isinstance(window_seconds, bool) or not isinstance(window_seconds, int) or window_seconds <= 0:
        raise PlanError(f"the window must be a positive whole number of seconds, got {window_seconds!r}")
    cuts: list[Cut] = []
    models: dict[tuple[str, str], dict] = {}
    shares: dict[tuple[str, str], float] = {}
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
        resolved = Job(key[0], key[1], job.start, job.end, job.interval, job.where, job.max_missing)
        try:
            cuts.append(cut_windows(resolved, model.lags, window_seconds))
        except ValueError as exc:
            raise PlanError(str(exc)) from None
        models[key] = stored.description
        shares[key] = job.max_missing
    return _Planned(cuts, models, shares)


def _bound(name: str, default: int) -> int:
    import morvain.settings

    text = morvain.settings.setting(name)
    if text is None:
        return default
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise InputError(f"setting {name} must be a whole number of at least 1")
    return value


def check_size(planned: _Planned) -> None:
    """Refuse a plan above the bounds (MAX_WINDOWS_SETTING, MAX_SAMPLES_SETTING).

    Only arithmetic on the jobs: no window is made to count them.
    """
    figures = []
    for count, what, name, default in (
        (planned.windows, "windows", MAX_WINDOWS_SETTING, DEFAULT_MAX_WINDOWS),
        (planned.samples, "samples", MAX_SAMPLES_SETTING, DEFAULT_MAX_SAMPLES),
    ):
        bound = _bound(name, default)
        if count > bound:
            figures.append(f"{count:,} {what}, above the bound of {bound:,} ({name})")
    if figures:
        raise PlanTooLargeError(
            f"the backfill plan is {' and '.join(figures)}; check --start, --end, --interval and --window,"
            " or give --yes to run it"
        )


#: The slack ahead of this machine's clock before a span counts as the
#: future: plant times carry no zone, and the plant's clock may be as much
#: as 14 hours (the widest zone offsets) away from this machine's.
_CLOCK_SLACK = _dt.timedelta(days=1)


def check_history(planned: _Planned, source, warn: Callable[[str], None]) -> None:
    """Refuse a job whose span has no history in the source; warn when part of it has none.

    History files know the time range of their rows. The historian has no
    question for that: it answers any tick asked for, and where it has no
    data it answers held values (the stand-in holds its first value
    backwards), so no probe can tell its data from its filling. What every
    source shares is that ticks in the future have no history yet: a span
    that starts a day or more past this machine's clock is refused too.
    """
    from quorvel_services.monitoring import monitored_model

    now = _dt.datetime.now().replace(microsecond=0)
    for cut in planned.cuts:
        job = cut.job
        lead_start = job.start - cut.lags * _dt.timedelta(seconds=job.interval)
        name = f"{job.where}: model {job.model_id} version {job.version!r}"
        span = f"{format_time(job.start)} .. {format_time(job.end)}"
        if cut.lags:
            span += f" (fetched from {format_time(lead_start)}, for the model's {cut.lags} lags)"
        if job.start > now + _CLOCK_SLACK:
            raise NoHistoryError(
                f"{name}: the span {span} is in the future by this machine's clock ({format_time(now)}): no source"
                " has history there yet"
            )
        if source == HISTORIAN:
            continue
        from quorvel_services.sources.files import history_directory

        directory = history_directory(source)
        model = monitored_model(planned.tasks[(job.model_id, job.version)])
        held = directory.time_range(list(model.points))
        if held is None or held[1] < lead_start or held[0] > job.end:
            holds = "no rows" if held is None else f"rows from {format_time(held[0])} to {format_time(held[1])} only"
            raise NoHistoryError(
                f"{name}: no history for the span {span} in {directory.path}: its files of the model's points"
                f" hold {holds}"
            )
        if held[0] > lead_start or held[1] < job.end:
            warn(
                f"{name}: the history files hold {format_time(held[0])} to {format_time(held[1])}, not the whole"
                f" span {span}; the samples outside are scored as missing"
            )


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
        try:
            return Client(scheduler, timeout="30s", set_as_default=False), None
        except (OSError, TimeoutError) as exc:
            raise ClusterError(f"cannot reach the Dask scheduler at {_address(scheduler)}: {_reason(exc)}") from None
    try:
        cluster = local_cluster(workers)
    except (RuntimeError, OSError, TimeoutError) as exc:
        # a worker process that ends while it starts (killed, out of memory)
        # fails the whole start-up; the cluster has shut itself down by then
        raise ClusterError(
            f"the local Dask cluster did not start: {_reason(exc)}; nothing was scored, rerun the same command"
        ) from None
    try:
        return Client(cluster, set_as_default=False), cluster
    except BaseException:
        cluster.close()
        raise


def _address(scheduler) -> str:
    return scheduler if isinstance(scheduler, str) else str(getattr(scheduler, "scheduler_address", scheduler))


def _reason(exc: BaseException) -> str:
    """A cluster's failure in one line: Dask's own words and the innermost
    cause ("Nanny failed to start: Nanny failed to start worker process");
    the links between name Dask's objects, which say nothing to the user."""
    innermost = exc
    for _ in range(10):
        if innermost.__cause__ is None:
            break
        innermost = innermost.__cause__
    texts = [str(cause).strip().rstrip(".") or type(cause).__name__ for cause in (exc, innermost)]
    return ": ".join(dict.fromkeys(texts)).replace("\n", " ")


def _lost(client) -> bool:
    """Whether the client has lost its scheduler (reconnecting or given up)."""
    return client.status not in ("running", "newly-created")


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
    confirmed: bool = False,
    on_warning: Optional[Callable[[str], None]] = None,
    alarm_rule=None,
) -> BackfillResult:
    """Score every window of `jobs` not yet done in `out`; see the package docs.

    `source` is HISTORIAN or a history directory. `workers` (default: the
    number of cores) sizes the LocalCluster started for this run;
    `scheduler` is an existing cluster instead, by address or as a
    dask.distributed cluster object. `progress`
    receives the progress line; `on_outcome` is called in this process for
    every window as it finishes, after its outcome is known.

    A plan above the size bounds is refused (PlanTooLargeError) unless
    `confirmed`; a job with no history in the source is refused
    (NoHistoryError), one with history for part of its span is warned
    about: through `on_warning(text)`, or as a PlanWarning.

    Every job whose windows are all done gets its alarm episodes by
    `alarm_rule` (default: the service's), see .alarms.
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
    if not confirmed:
        check_size(planned)
    check_history(planned, source, on_warning or _warn)
    with Manifest(out) as manifest:
        remove_temporaries(out)
        skipped, skipped_samples = manifest.survey(planned.cuts)
        tally = Tally(windows=planned.windows - skipped, samples=planned.samples - skipped_samples, skipped=skipped)
        if tally.windows:
            try:
                _run_windows(manifest.pending(planned.cuts), planned, manifest, tally, str(out), source, workers,
                             scheduler, progress, on_outcome)
            finally:
                # a worker killed while writing leaves its temporary file;
                # the window itself was given to another worker
                remove_temporaries(out)
        failures, failed = manifest.failures(planned.cuts, FAILURES_KEPT)
        alarms = write_alarms(out, planned.cuts, planned.tasks, manifest, alarm_rule)
    return BackfillResult(out, planned.windows, skipped, tally, failures, failed, alarms)


def _warn(text: str) -> None:
    warnings.warn(PlanWarning(text), stacklevel=3)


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

    def gone() -> ClusterError:
        where = f"at {_address(scheduler)} " if scheduler is not None else ""
        return ClusterError(
            f"the Dask scheduler {where}went away during the backfill: {tally.finished} windows of this run are"
            " recorded, the ones running were not; rerun the same command to finish the rest"
        )

    try:
        bar.update(force=True)
        running: dict = {}
        limit = _IN_FLIGHT_PER_THREAD * _threads(client)
        limit_checked = time.monotonic()
        # results come with the completions, and errors as values: the task
        # never raises, so an error is the cluster giving up on a window
        finished = as_completed(loop=client.loop, with_results=True, raise_errors=False)

        def submit_more() -> None:
            # `todo` is made lazily as it is read: only the windows submitted
            # and not yet reported exist in this process
            windows = list(itertools.islice(todo, max(0, limit - len(running))))
            if not windows:
                return
            tasks = []
            for window in windows:
                key = (window.model_id, window.version)
                share = planned.shares.get(key, MAX_MISSING_SHARE)
                tasks.append(WindowTask(window, planned.tasks[key], source, out, share))
            # one message to the scheduler for the whole batch
            futures = client.map(run_window, tasks, pure=False)
            running.update(zip(futures, windows))
            finished.update(futures)

        submit_more()
        for batch in finished.batches():
            for future, outcome in batch:
                window = running.pop(future)
                if not isinstance(outcome, Outcome):
                    error = outcome[1] if isinstance(outcome, tuple) else outcome
                    if future.cancelled():
                        # only the client cancels, when it loses the scheduler
                        # (even if it then reconnects to a new one): not the
                        # window's fault, and the rerun does it again
                        raise gone()
                    outcome = _failed(window, error)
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
    except (RuntimeError, OSError, TimeoutError) as exc:
        # the client's calls fail in several ways once the scheduler is gone
        # ("ConnectionPool is closed", a closed comm, a time-out)
        if isinstance(exc, ClusterError) or not _lost(client):
            raise
        raise gone() from None
    finally:
        tally.stop()
        flush()
        bar.close()
        if _lost(client):
            # the loss is reported in one line; closing the client cancels its
            # attempts to reconnect, which Dask would log with a traceback each
            # (as errors of the logger named after the client's module)
            quiet = [logging.getLogger(name) for name in ("distributed", "distributed.client")]
            levels = [logger.level for logger in quiet]
            for logger in quiet:
                logger.setLevel(logging.CRITICAL)
            try:
                client.close()
            finally:
                for logger, level in zip(quiet, levels):
                    logger.setLevel(level)
        else:
            client.close()
        if cluster is not None:
            cluster.close()
