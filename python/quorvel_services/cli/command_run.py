"""`quorvel-monitor run`: score a stored model over a time range of the
historian's data, or of history files."""

from __future__ import annotations

import math
import sys

from quorvel_services.errors import InputError
from quorvel_services.cli import common


def register(commands) -> None:
    parser = common.add_command(
        commands, "run",
        help="score a stored model over a time range of the historian's data or of history files",
        description="Fetch the model's points from the historian (or --source files) over START .. END (both "
        "included), one sample every INTERVAL seconds, score every sample and print a summary; --out writes "
        "the scores, --store keeps them in the results store, --alarms writes the alarm episodes that the "
        "service's rule (or --alarm-rule) makes of them.",
    )
    common.add_model_arguments(parser)
    parser.add_argument("--start", required=True, metavar='"YYYY-MM-DD HH:MM:SS"', help="first sample time")
    parser.add_argument("--end", required=True, metavar='"YYYY-MM-DD HH:MM:SS"', help="last sample time")
    parser.add_argument("--interval", required=True, type=float, metavar="SECONDS", help="sampling period")
    common.add_out_argument(parser)
    common.add_alarms_arguments(parser)
    parser.add_argument("--store", action="store_true", help="upsert the scores into the results store")
    # no default here: the historian's source name belongs to the sources,
    # which parsing does not import
    parser.add_argument("--source", metavar="DIR|FILE",
                        help="read the history from a .parquet or .csv file (columns 'time' and one per point), "
                        "or a directory of them, instead of the historian")
    common.add_model_store_argument(parser, old="--models")
    common.add_results_argument(parser)
    parser.set_defaults(run=run)


def run(args) -> int:
    from quorvel_services.monitoring import SpanError, score_span
    from quorvel_services.monitoring.span import stored_columns
    from quorvel_services.monitoring.alarms import alarm_episodes, episode_table
    from quorvel_services.sources import HISTORIAN
    from quorvel_services.stores.results_store import ResultsStore

    common.check_out(args.out)
    common.check_out(args.alarms, "--alarms")
    if args.out == "-" and args.alarms == "-":
        raise InputError("--out - and --alarms - would both write to standard output; give one of them a file")
    rule = common.alarm_rule(args.alarm_rule)
    start = common.time_argument(args.start, "--start")
    end = common.time_argument(args.end, "--end")
    if end < start:
        raise InputError(f"--end {args.end!r} is before --start {args.start!r}")
    if not (math.isfinite(args.interval) and args.interval > 0):
        raise InputError(f"--interval must be a positive number of seconds, got {args.interval:g}")
    entry = common.stored_model(args.model_id, args.version, args.model_store)
    if args.store:
        # before any work: a damaged store is never written into (SQLite would
        # spread the damage), nor is one that cannot be written
        ResultsStore(args.results).check(write=True)
    try:
        span = score_span(entry.description, start, end, args.interval,
                          HISTORIAN if args.source is None else args.source)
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
    out_to_stdout = "-" in (args.out, args.alarms)
    # the scores are written first: nothing in the summary can lose them
    where = common.write_frame(scored, args.out) if args.out else None
    lines = common.summary(scored, heading)
    episodes = alarm_episodes(scored, rule)
    lines += common.alarm_lines(episodes, rule)
    if where is not None:
        lines.append(f"  written to       {where}")
    if args.alarms:
        lines.append(f"  alarms file      {common.write_table(episode_table(episodes), args.alarms, '--alarms')}")
    if args.store:
        store = ResultsStore(args.results)
        count = store.upsert(entry.model_id, entry.version, stored_columns(scored))
        lines.append(f"  results store    {count} rows written to {store.path}")
    if not out_to_stdout:
        print("\n".join(lines))
    return 0

