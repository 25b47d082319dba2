"""`quorvel-monitor`: monitoring of stored models over the plant's history.

Every subcommand lives in a module of this package named ``command_<name>``
with a function ``register(commands)`` that adds its parser (through
:func:`quorvel_services.cli.common.add_command`) and sets its
handler; ``COMMANDS`` below lists them all, in the order ``--help`` shows.

Exit status: 0 on success, 2 for a malformed command line, 1 when the work
fails for an expected reason (a historian that cannot be reached, a model,
version or point that is not there, a bad time, an unusable file); that
prints one line "quorvel-monitor: error: ..." on standard error, and
``--debug`` shows the traceback instead. The expected reasons are the
product's and morvain's own exceptions (see ``common.EXPECTED_FAILURES``);
anything else is a bug, shown with its traceback and exit status 70.
"""

from __future__ import annotations

import argparse
import sys
import traceback
from collections.abc import Sequence

import morvain.settings
from morvain import program
from quorvel_services.cli import command_backfill, command_results, command_run, command_serve, common

__all__ = ["main"]

PROG = "quorvel-monitor"

#: Every subcommand, declared here and nowhere else.
COMMANDS = (command_run, command_results, command_backfill, command_serve)


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(
        prog=PROG,
        description="Score your own PCA model over your own time range, and keep and read back the results.",
        epilog="Settings: MORVAIN_STORE (the model store), QUORVEL_HISTORIAN_HOST and "
        "QUORVEL_HISTORIAN_TIMEOUT (the historian), QUORVEL_RESULTS (the results store, by default "
        "results.sqlite beside the model store); QUORVEL_CONFIG may name a TOML file holding them.",
    )
    program.add_version_option(top)
    top.add_argument("--debug", action="store_true", help="show the traceback of a failure")
    commands = top.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for module in COMMANDS:
        module.register(commands)
    return top


def main(argv: Sequence[str] | None = None) -> int:
    return program.run_program(lambda: _run(argv))


def _run(argv: Sequence[str] | None) -> int:
    args = parser().parse_args(argv)
    try:
        # A settings file that is named but unusable fails here, in one line,
        # before any part of the work reads it.
        morvain.settings.config_table()
        return int(args.run(args) or 0)
    except BrokenPipeError:
        raise
    except common.EXPECTED_FAILURES as exc:
        if args.debug:
            traceback.print_exc()
        else:
            print(f"{PROG}: error: {program.error_text(exc)}", file=sys.stderr)
        return common.EXIT_FAILURE
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
