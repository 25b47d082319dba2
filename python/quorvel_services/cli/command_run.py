"""`quorvel-monitor run`: score a stored model over a time range of the
historian's data, or of history files."""

from __future__ import annotations

import math
import os
import sys

from quorvel_services.errors import InputError
from quorvel_services.cli import common


# Rows of a scored frame handed to the alarm rule at a time.
_ALARM_PIECE_ROWS = 65536


def register(commands) -> None:
    parser = common.add_command(
        commands, "run",
        help="score a stored model over a time range of the historian's data or of history files",
        description="Fetch the model's points from the historian (or --source files) over START .. END (both "
        "included), one sample every INTERVAL seconds, score every sample and print a summary; --out writes "
        "the scores, --store keeps them in the results store, --alarms writes the alarm episodes that the "
        "service's rule (or --alarm-rule) makes of them. --adapt replays an adaptive model's updates as the service "
        "makes them: each version scores up to its next cadence boundary, where what it scored is learnt and "
        "saved in the model store as the next version.",
    )
    common.add_model_arguments(parser)
    parser.add_argument("--start", required=True, metavar='"YYYY-MM-DD HH:MM:SS"', help="first sample time")
    parser.add_argument("--end", required=True, metavar='"YYYY-MM-DD HH:MM:SS"', help="last sample time")
    parser.add_argument("--interval", required=True, type=float, metavar="SECONDS", help="sampling period")
    common.add_out_argument(parser)
    common.add_alarms_arguments(parser)
    parser.add_argument("--store", action="store_true", help="upsert the scores into the results store")
    common.add_max_missing_argument(parser)
    parser.add_argument("--adapt", action="store_true",
                        help="an adaptive model: learn each cadence span and save the versions in the model store, "
                        "as the service does (the same versions and rows)")
    # no default here: the historian's source name belongs to the sources,
    # which parsing does not import
    parser.add_argument("--source", metavar="DIR|FILE",
                        help="read the history from a .parquet or .csv file (columns 'time' and one per point), "
                        "or a directory of them, instead of the historian")
    parser.add_argument("--historian-processes", type=int, metavar="N",
                        help="worker processes reading the historian's answers, 0 to 64 (0: this process, in "
                        "threads); default the setting QUORVEL_HISTORIAN_PROCESSES, else up to 4")
    common.add_model_store_argument(parser, old="--models")
    common.add_results_argument(parser)
    parser.set_defaults(run=run)


def _adapted(entry, start, end, interval, source, model_store, rule, max_missing) -> list:
    """[(version, scored frame, notes)] of an adaptive model's replay (monitoring.adaptation.replay)."""
    from morvain.adaptive import adaptation
    from quorvel_services.monitoring.adaptation import replay, through_time

    state = adaptation(entry.description)
    if state is None:
        raise InputError(f"--adapt: model {entry.model_id} version {entry.version!r} is not adaptive "
                         "(train it with morvain train --adaptive)")
    if not float(interval).is_integer():
        raise InputError(f"--adapt: --interval must be a whole number of seconds, got {interval:g}")
    if state.through is not None and start < through_time(state.through):
        raise InputError(f"--adapt: version {entry.version!r} scores from {state.through} on, after --start; "
                         f"start there, or replay from an earlier version (its parent is {state.parent!r})")
    segments = replay(model_store, entry.model_id, entry.version, entry.description, source, start, end,
                      int(interval), rule, max_missing)
    return [(s.version, s.frame, s.notes) for s in segments]


def run(args) -> int:
    from quorvel_services import plant_time
    from quorvel_services.memory import release_freed_memory
    from quorvel_services.monitoring import SpanError, score_span
    from quorvel_services.monitoring.span import stored_columns
    from quorvel_services.monitoring.alarms import alarm_episodes, episode_table
    from quorvel_services.monitoring.partial import joined_frames
    from quorvel_services.sources import HISTORIAN
    from quorvel_services.stores.results_store import ResultsStore

    common.check_out(args.out)
    common.check_out(args.alarms, "--alarms")
    if args.out == "-" and args.alarms == "-":
        raise InputError("--out - and --alarms - would both write to standard output; give one of them a file")
    rule = common.alarm_rule(args.alarm_rule)
    max_missing = common.max_missing(args.max_missing)
    start = common.time_argument(args.start, "--start")
    end = common.time_argument(args.end, "--end")
    if end < start:
        raise InputError(f"--end {args.end!r} is before --start {args.start!r}")
    if not (math.isfinite(args.interval) and args.interval > 0):
        raise InputError(f"--interval must be a positive number of seconds, got {args.interval:g}")
    if args.historian_processes is not None:
        if not 0 <= args.historian_processes <= 64:
            raise InputError(
                f"--historian-processes must be a whole number from 0 to 64, got {args.historian_processes}")
        # the historian's settings are read from the environment at each call
        os.environ["QUORVEL_HISTORIAN_PROCESSES"] = str(args.historian_processes)
    if args.source is None:
        from quorvel_services.sources.historian import start_workers

        start_workers()  # they start while the model is looked up
    entry = common.stored_model(args.model_id, args.version, args.model_store)
    if args.store:
        # before any work: a damaged store is never written into (SQLite would
        # spread the damage), nor is one that cannot be written
        ResultsStore(args.results).check(write=True)
    source = HISTORIAN if args.source is None else args.source
    try:
        if args.adapt:
            segments = _adapted(entry, start, end, args.interval, source, args.model_store, rule, max_missing)
        else:
            span = score_span(entry.description, start, end, args.interval, source, max_missing=max_missing)
            segments = [(entry.version, span.frame, span.notes)]
    except SpanError as exc:
        failure = exc.cause
    else:
        failure = None
    if failure is not None:
        raise failure  # reported as itself: one line if expected, a traceback if a bug
    for note in dict.fromkeys(note for _, _, notes in segments for note in notes):
        print(f"quorvel-monitor: warning: {note}", file=sys.stderr)
    scored = segments[0][1] if len(segments) == 1 else joined_frames([frame for _, frame, _ in segments])
    # the fetched window and the scoring's products are gone: what the
    # allocators kept of them goes back before the output is made
    release_freed_memory()

    heading = (f"model {entry.model_id} version {entry.version!r} over {args.start} .. {args.end}, "
               f"every {args.interval:g} s:")
    out_to_stdout = "-" in (args.out, args.alarms)
    # the scores are written first: nothing in the summary can lose them
    where = common.write_frame(scored, args.out) if args.out else None
    release_freed_memory()  # the output's buffers
    lines = common.summary(scored, heading)
    # one alarm rule over the versions' rows, as the service follows an alarm across its versions;
    # fed in pieces, which give the same episodes as whole frames (as a backfill's windows do),
    # so that the rows' arrays are copied a piece at a time
    episodes = alarm_episodes((frame.iloc[begin:begin + _ALARM_PIECE_ROWS] for _, frame, _ in segments
                               for begin in range(0, len(frame), _ALARM_PIECE_ROWS)), rule)
    if args.adapt:
        lines += [f"  version          {version}: {plant_time.format(frame.index[0])} .. "
                  f"{plant_time.format(frame.index[-1])}" for version, frame, _ in segments if len(frame)]
    lines += common.alarm_lines(episodes, rule)
    if where is not None:
        lines.append(f"  written to       {where}")
    if args.alarms:
        lines.append(f"  alarms file      {common.write_table(episode_table(episodes), args.alarms, '--alarms')}")
    if args.store:
        store = ResultsStore(args.results)
        count = sum(store.upsert(entry.model_id, version, stored_columns(frame)) for version, frame, _ in segments)
        lines.append(f"  results store    {count} rows written to {store.path}")
    if not out_to_stdout:
        print("\n".join(lines))
    return 0

