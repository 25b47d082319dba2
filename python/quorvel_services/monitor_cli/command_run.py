"""`quorvel-monitor run`: score a stored model over a time range of the
historian's data."""

from __future__ import annotations

import datetime
import math

from quorvel_services.errors import InputError
from quorvel_services.monitor_cli import common
from quorvel_services.monitoring import fetch_window, monitored_model, score_window
from quorvel_services.results_store import ResultsStore


def register(commands) -> None:
    parser = common.add_command(
        commands, "run",
        help="score a stored model over a time range of the historian's data",
        description="Fetch the model's points from the historian over START .. END (both included), one "
        "sample every INTERVAL seconds, score every sample and print a summary; --out writes the scores, "
        "--store keeps them in the results store.",
    )
    common.add_model_arguments(parser)
    parser.add_argument("--start", required=True, metavar='"YYYY-MM-DD HH:MM:SS"', help="first sample time")
    parser.add_argument("--end", required=True, metavar='"YYYY-MM-DD HH:MM:SS"', help="last sample time")
    parser.add_argument("--interval", required=True, type=float, metavar="SECONDS", help="sampling period")
    common.add_out_argument(parser)
    parser.add_argument("--store", action="store_true", help="upsert the scores into the results store")
    parser.add_argument("--models", metavar="PATH", help="model store file (default: the setting MORVAIN_STORE)")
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
    entry = common.stored_model(args.model_id, args.version, args.models)
    model = monitored_model(entry.description)
    # A lagged model needs L samples before the first scored one.
    first = start - model.lags * datetime.timedelta(seconds=args.interval)
    window = fetch_window(list(model.points), first, end, args.interval)
    scored = common.caught_warnings(lambda: score_window(entry.description, window))
    scored = scored[scored.index >= start]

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

