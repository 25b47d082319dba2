"""What every command line of the project shares: its version, the way it
ends when the reader of its output goes away, and how a bug is reported."""

from __future__ import annotations

import argparse
import os
import sys
import traceback
from typing import Callable

#: The status of a program whose output's reader went away (`... | head`).
EXIT_CLOSED_PIPE = 1
#: The status of a program that met a bug of its own (EX_SOFTWARE of
#: sysexits.h), apart from 1, the expected failures' status.
EXIT_BUG = 70


def package_version() -> str:
    from importlib import metadata

    try:
        return metadata.version("quorvel")
    except metadata.PackageNotFoundError:  # run from a source tree
        return "unknown (not installed)"


def error_text(exc: BaseException) -> str:
    """The one line a command prints for an expected failure."""
    if isinstance(exc, OSError) and exc.filename is not None:
        return f"{exc.filename}: {exc.strerror or exc}"
    # str() of a KeyError quotes its text; show the text itself.
    return str(exc.args[0]) if len(exc.args) == 1 else str(exc)


def add_version_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--version", action="version", version=f"{parser.prog} {package_version()}")


def run_program(run: Callable[[], int]) -> int:
    """`run()` as a command line's whole work.

    `run` reports the failures it expects (its package's own exceptions) as
    one line itself; whatever else escapes is a bug and shows its
    traceback, with status EXIT_BUG. When standard output is a pipe whose
    reader has gone, the program ends quietly, as other Unix tools do.
    Standard output is flushed here, inside the guard: output small enough
    to sit in the buffer would otherwise fail only at the interpreter's
    exit, with a complaint of its own.
    """
    try:
        status = run()
        sys.stdout.flush()
        return status
    except BrokenPipeError:
        # Nothing more can reach the reader, and Python must not complain
        # again when it flushes stdout at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_CLOSED_PIPE
    except Exception:
        traceback.print_exc()
        return EXIT_BUG
