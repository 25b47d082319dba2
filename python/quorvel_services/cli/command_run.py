"""`quorvel-monitor run`: score a stored model over a time range of the
historian's data, or of history files."""

from __future__ import annotations

import math
import sys

from quorvel_services.errors import InputError
from quorvel_services.cli import common
from quorvel_services.stores.results_store import ResultsStore
from quorvel_services.monitoring import SpanError, score_span
from quorvel_services.sources import HISTORIAN


def register(commands) -> None:
    parser = common.add_command(
        commands, "run",
        help="score a stored model over a time range of the historian's data or of history files",
        description="Fetch the model's points from the historian (or --source files) over START .. END (both "
        "included), one sample every INTERVAL seconds, score every sample and print a summary; --out writes "
        "the scores, --store keeps them in the results store.",
    )
    common.add_model_arguments(parser)
    parser.add_argument("--start", required=True, metavar='"YYYY-MM-DD HH:MM:SS"', help="first sample time")
    parser.add_argument("--end", required=True, metavar='"YYYY-MM-DD HH:MM:SS"', help="last sample time")
    parser.add_argument("--interval", required=True, type=float, metavar="SECONDS", help="sampling period")
    common.add_out_argument(parser)
    parser.add_argument("--store", action="store_true", help="upsert the scores into the results store")
    parser.add_argument("--source", metavar="DIR|FILE", default=HISTORIAN,
                        help="read the history from a .parquet or .csv file (columns 'time' and one per point), "
                        "or a directory of them, instead of the historian")
    common.add_model_store_argument(parser, old="--models")
    common.add_results_argument(parser)
    parser.set_defaults(run=run)


def run(args) -> int:
    common.check_out(args.out)
    start = common.time_argument(args.start, "--start")
    end = common.time_argument(args.end, "--end")
    if end < start:
        raise InputError(f"--end {args.end!r} is before --start {args.start!r}")
    if not (math.isfinite(args.interval) and args.interval > 0):
        raise InputError(f"--interval must be a positive number of seconds, got {args.interval:g}")
    entry = common.stored_model(args.model_id, args.version, args.model_store)
    try:
        span = score_span(entry.description, start, end, args.interval, args.source)
    except SpanError as exc:
        failure = exc.cause
    else:
        failure = None
    if failure is not None:
        raise failure  # reported as itself: one line if expected, a traceback if a bug
    for note in span.notes:
        print(f"quorvel-monitor: warning: {note}", file=sys.stderr)
    scored = span.frame

    heading = (f"model {entry.model_id} version {entry.version!r} over {args.start} .. {args.end}, "
               f"every {args.interval:g} s:")
    out_to_stdout = args.out == "-"
    lines = common.summary(scored, heading)
    if args.out:
        where = common.write_frame(scored, args.out)
        lines.append(f"  written to       {where}")
    if args.store:
        store = ResultsStore(args.results)
        count = store.upsert(entry.model_id, entry.version, scored)
        lines.append(f"  results store    {count} rows written to {store.path}")
    if not out_to_stdout:
        print("\n".join(lines))
    return 0

