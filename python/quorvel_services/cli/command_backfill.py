"""`quorvel-monitor backfill`: re-score the history of many models on Dask."""

from __future__ import annotations

import argparse
import sys

from quorvel_services.cli import common

DESCRIPTION = """\
Score every job of FILE (model id, version, and optionally its own start,
end, interval and max_missing) over its span, window by window, each
window a task on a Dask cluster: a local one of N worker processes on
loopback (--workers, default: the cores) or an existing one (--scheduler);
--max-missing is the share of missing points of the jobs without their
own max_missing (see run --help). Every window is
written as one Parquet file under DIR, partitioned by model id and version,
with the columns of `run --out .parquet`; DIR/_manifest.sqlite records each
window as done or failed with its error, and DIR/_alarms each complete
job's alarm episodes by the service's rule (or --alarm-rule). Rerun the
same command to finish an interrupted backfill or retry the failed windows:
done windows are skipped, and no sample is ever written twice. Exit status
1 when a window failed.
"""

_MAX_FAILURES_SHOWN = 10


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text!r} must be at least 1")
    return value


def register(commands) -> None:
    parser = common.add_command(
        commands,
        "backfill",
        help="score many models over a long span on Dask, resumably, into a Parquet dataset",
        description=DESCRIPTION,
    )
    parser.formatter_class = argparse.RawDescriptionHelpFormatter
    common.add_renamed_option(parser, "--jobs", "--models", required=True, metavar="FILE",
                              help="the jobs: .toml ([[job]] tables) or .csv "
                              "(model_id,version[,start,end,interval,max_missing])")
    parser.add_argument("--start", metavar='"YYYY-MM-DD HH:MM:SS"', help="first sample of jobs without their own")
    parser.add_argument("--end", metavar='"YYYY-MM-DD HH:MM:SS"', help="last sample of jobs without their own")
    parser.add_argument("--interval", metavar="SECONDS", help="whole seconds between samples, for jobs without their own")
    # The defaults of --window and --source are the backfill's own, applied
    # in run(): parsing does not import the backfill (nor pandas and Dask).
    parser.add_argument("--window", type=_positive, metavar="SECONDS", help="span of one task (default: a day)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--workers", type=_positive, metavar="N",
                       help="start a local cluster of N single-threaded worker processes (default: the cores)")
    where.add_argument("--scheduler", metavar="ADDRESS", help="use the Dask cluster at ADDRESS (tcp://host:port)")
    parser.add_argument("--out", required=True, metavar="DIR", help="output directory: Parquet dataset and manifest")
    parser.add_argument("--source", metavar="historian|DIR|FILE",
                        help="'historian' (default; QUORVEL_HISTORIAN_HOST), a history file or a directory of them")
    common.add_model_store_argument(parser)
    common.add_alarm_rule_argument(parser)
    common.add_max_missing_argument(parser)
    parser.add_argument("--yes", action="store_true",
                        help="run a plan above the size bounds (QUORVEL_BACKFILL_MAX_WINDOWS, _MAX_SAMPLES)")
    parser.set_defaults(run=run)


def run(args) -> int:
    from quorvel_services.backfill import DEFAULT_WINDOW_SECONDS, HISTORIAN, read_jobs, run_backfill

    rule = common.alarm_rule(args.alarm_rule)
    max_missing = None if args.max_missing is None else common.max_missing(args.max_missing)
    jobs = read_jobs(args.jobs, start=args.start, end=args.end, interval=args.interval, max_missing=max_missing)
    result = run_backfill(
        jobs,
        args.out,
        window_seconds=DEFAULT_WINDOW_SECONDS if args.window is None else args.window,
        source=HISTORIAN if args.source is None else args.source,
        workers=args.workers,
        scheduler=args.scheduler,
        store=args.model_store,
        progress=sys.stderr,
        confirmed=args.yes,
        on_warning=_warn,
        alarm_rule=rule,
    )
    print("\n".join(summary(result) + _alarm_lines(result, rule)))
    return 0 if result.complete else common.EXIT_FAILURE


def _warn(text: str) -> None:
    from quorvel_services.cli import PROG

    print(f"{PROG}: warning: {text}", file=sys.stderr)


def _alarm_lines(result, rule) -> list:
    if not result.alarms:
        return []
    whole = [count for count in result.alarms.values() if count is not None]
    line = (f"  alarm episodes   {sum(whole)} in {len(whole)} of {len(result.alarms)} jobs ({rule.describe()}),"
            f" in {result.out}/_alarms")
    if len(whole) < len(result.alarms):
        line += f"; none for the {len(result.alarms) - len(whole)} with windows not done"
    return [line]


def _windows(count: int) -> str:
    return f"{count} window" if count == 1 else f"{count} windows"


def summary(result) -> list:
    from quorvel_services.backfill.progress import duration

    tally = result.tally
    before = f" ({result.skipped} done by an earlier run)" if result.skipped else ""
    lines = [f"backfill into {result.out}: {result.windows} windows{before}"]
    if not tally.windows:
        lines.append("  nothing to do: every window is done")
        return lines
    lines.append(
        f"  this run         {tally.done} done, {tally.failed} failed, {tally.rows:,} samples in"
        f" {duration(tally.elapsed)} ({tally.rate:,.0f} samples/s)"
    )
    lines.append(f"  above the limit  {tally.alarms:,} samples")
    busy = tally.fetch_seconds + tally.score_seconds + tally.write_seconds
    if busy > 0:
        lines.append(
            f"  workers          {busy:,.1f} s busy: fetching {100 * tally.fetch_seconds / busy:.0f} %,"
            f" scoring {100 * tally.score_seconds / busy:.0f} %, writing {100 * tally.write_seconds / busy:.0f} %"
        )
    if tally.warned:
        lines.append(f"  warnings         in {_windows(tally.warned)} (missing values or held data; see the manifest)")
    if result.failed:
        lines.append(f"  failed           {_windows(result.failed)}:")
        for window, error in result.failures[:_MAX_FAILURES_SHOWN]:
            lines.append(f"    {window.describe()}: {error}")
        if result.failed > _MAX_FAILURES_SHOWN:
            lines.append(f"    ... and {result.failed - _MAX_FAILURES_SHOWN} more, in {result.out}/_manifest.sqlite")
        lines.append("  rerun the same command to retry the failed windows")
    elif result.complete:
        lines.append("  complete")
    return lines
