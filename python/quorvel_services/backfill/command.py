"""`quorvel-monitor backfill`: the command line of the backfill."""

from __future__ import annotations

import argparse
import sys
from typing import Optional, Sequence

from .jobs import JobFileError, read_jobs
from .manifest import ManifestError
from .progress import duration
from .run import DEFAULT_WINDOW_SECONDS, BackfillResult, PlanError, run_backfill
from .task import HISTORIAN

__all__ = ["add_arguments", "main", "run_command"]

DESCRIPTION = """\
Re-score the history of many models over a long span on Dask. Every job of
FILE (model id, version, and optionally its own start, end and interval) is
cut into windows; each window is fetched, scored and written as one Parquet
file under OUT, partitioned by model id and version. OUT/_manifest.sqlite
records every window as done or failed: rerun the same command to retry the
failed windows and to finish an interrupted run.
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


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--models", required=True, metavar="FILE", help="job file, .toml ([[job]] tables) or .csv")
    parser.add_argument("--start", metavar="T", help='default first sample, "YYYY-MM-DD HH:MM:SS"')
    parser.add_argument("--end", metavar="T", help='default last sample, "YYYY-MM-DD HH:MM:SS"')
    parser.add_argument("--interval", metavar="SECONDS", help="default seconds between samples")
    parser.add_argument(
        "--window",
        type=_positive,
        default=DEFAULT_WINDOW_SECONDS,
        metavar="SECONDS",
        help=f"span of one task (default {DEFAULT_WINDOW_SECONDS}, a day)",
    )
    where = parser.add_mutually_exclusive_group()
    where.add_argument(
        "--workers", type=_positive, metavar="N", help="start a local cluster of N worker processes (default: the cores)"
    )
    where.add_argument("--scheduler", metavar="ADDRESS", help="use the Dask cluster at ADDRESS (tcp://host:port)")
    parser.add_argument("--out", required=True, metavar="DIR", help="output directory: Parquet dataset and manifest")
    parser.add_argument(
        "--source",
        default=HISTORIAN,
        metavar="historian|DIR",
        help="'historian' (default: the historian of QUORVEL_HISTORIAN_HOST) or a directory of history files",
    )
    parser.add_argument("--store", metavar="PATH", help="morvain model store (default: the setting MORVAIN_STORE)")


def _summary(result: BackfillResult, stream) -> None:
    tally = result.tally
    write = lambda text="": print(text, file=stream)  # noqa: E731
    before = f" ({result.skipped} done by an earlier run)" if result.skipped else ""
    write(f"backfill into {result.out}: {result.windows} windows{before}")
    if not tally.windows:
        write("  nothing to do: every window is done")
        return
    write(
        f"  this run   {tally.done} done, {tally.failed} failed, {tally.rows:,} samples in {duration(tally.elapsed)}"
        f" ({tally.rate:,.0f} samples/s)"
    )
    busy = tally.fetch_seconds + tally.score_seconds + tally.write_seconds
    if busy > 0:
        write(
            f"  workers    {busy:,.1f} s busy: fetching {100 * tally.fetch_seconds / busy:.0f} %,"
            f" scoring {100 * tally.score_seconds / busy:.0f} %, writing {100 * tally.write_seconds / busy:.0f} %"
        )
    if result.failures:
        write(f"  failed     {len(result.failures)} windows:")
        for window, error in result.failures[:_MAX_FAILURES_SHOWN]:
            write(f"    {window.describe()}: {error}")
        if len(result.failures) > _MAX_FAILURES_SHOWN:
            write(f"    ... and {len(result.failures) - _MAX_FAILURES_SHOWN} more (see {result.out}/_manifest.sqlite)")
        write("  rerun the same command to retry the failed windows")
    elif result.complete:
        write("  complete")


def run_command(args: argparse.Namespace) -> int:
    """Run a parsed `backfill` command; the exit status."""
    try:
        jobs = read_jobs(args.models, start=args.start, end=args.end, interval=args.interval)
        result = run_backfill(
            jobs,
            args.out,
            window_seconds=args.window,
            source=args.source,
            workers=args.workers,
            scheduler=args.scheduler,
            store=args.store,
            progress=sys.stderr,
        )
    except (JobFileError, PlanError, ManifestError, ValueError) as exc:
        if getattr(args, "debug", False):
            raise
        print(f"quorvel-monitor backfill: {exc}", file=sys.stderr)
        return 2
    except OSError as exc:
        if getattr(args, "debug", False):
            raise
        # the cluster cannot be started or reached
        print(f"quorvel-monitor backfill: {exc}", file=sys.stderr)
        return 2
    _summary(result, sys.stdout)
    return 0 if result.complete else 1


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="quorvel-monitor backfill", description=DESCRIPTION)
    add_arguments(parser)
    parser.add_argument("--debug", action="store_true", help="show the traceback of an error")
    return run_command(parser.parse_args(argv))


if __name__ == "__main__":
    sys.exit(main())
