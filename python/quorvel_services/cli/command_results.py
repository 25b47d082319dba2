"""`quorvel-monitor results`: read back what `run --store` kept."""

from __future__ import annotations

from quorvel_services.errors import NotFoundError
from quorvel_services.cli import common


def register(commands) -> None:
    parser = common.add_command(
        commands, "results",
        help="read back stored scores of a model",
        description="Print a summary of the stored scores of a model version over START .. END (both "
        "included; default: everything stored); --out writes them.",
    )
    parser.add_argument("--model-id", required=True, metavar="ID", help="model id")
    parser.add_argument("--version", metavar="V", default=None,
                        help="model version (default: the version written most recently)")
    parser.add_argument("--start", metavar='"YYYY-MM-DD HH:MM:SS"', help="first time to read")
    parser.add_argument("--end", metavar='"YYYY-MM-DD HH:MM:SS"', help="last time to read")
    common.add_out_argument(parser)
    common.add_results_argument(parser)
    parser.set_defaults(run=run)


def run(args) -> int:
    from quorvel_services.stores.results_store import ResultsStore

    common.check_out(args.out)
    start = common.time_argument(args.start, "--start")
    end = common.time_argument(args.end, "--end")
    store = ResultsStore(args.results)
    version = args.version if args.version is not None else _latest(store, args.model_id)
    frame = store.read(args.model_id, version, start=start, end=end)
    span = f"{args.start or 'the first stored sample'} .. {args.end or 'the last stored sample'}"
    lines = common.summary(frame, f"model {args.model_id} version {version!r} in {store.path}, {span}:")
    if args.out:
        where = common.write_frame(frame, args.out)
        lines.append(f"  written to       {where}")
    if args.out != "-":
        print("\n".join(lines))
    return 0


def _latest(store, model_id) -> str:
    versions = store.versions(model_id)
    if not versions:
        raise NotFoundError(f"the results store {store.path} holds no results of model {model_id}")
    return versions[-1]
