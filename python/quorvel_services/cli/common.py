"""What the subcommands of `quorvel-monitor` share: their parser frame,
the expected failures, the model lookup, the output files and the summary."""

from __future__ import annotations

import argparse
import json
import math
import sqlite3
import sys
from pathlib import Path

import pandas as pd

import morvain
from quorvel_services.errors import InputError, NotFoundError, QuorvelError
from quorvel_services import plant_time

EXIT_FAILURE = 1

#: Failures that are the user's situation rather than a fault of the
#: program: the product's and morvain's own exceptions, and two the
#: operating system and SQLite raise for the machine's state (a file that
#: cannot be written, a full disk; a store locked or made read-only by
#: someone else). Anything else is a bug and shows its traceback.
EXPECTED_FAILURES = (QuorvelError, morvain.MorvainError, OSError, sqlite3.OperationalError)

OUTPUT_FORMATS = (".csv", ".json", ".parquet")

# A summary lists at most this many points, so that it stays one screen.
SUMMARY_POINTS = 10


def add_command(commands, name: str, *, help: str, description: str | None = None) -> argparse.ArgumentParser:
    """A subcommand parser that also takes --debug after the subcommand."""
    options = argparse.ArgumentParser(add_help=False)
    options.add_argument("--debug", action="store_true", default=argparse.SUPPRESS,
                         help="show the traceback of a failure")
    return commands.add_parser(name, help=help, description=description or help, parents=[options])


def add_model_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--model-id", required=True, metavar="ID", help="model id in the model store")
    parser.add_argument("--version", metavar="V", default=None,
                        help="model version (default: the newest version of the model)")


def add_out_argument(parser: argparse.ArgumentParser) -> None:
    """--out, for the commands that write a table of scores (see write_frame)."""
    parser.add_argument("--out", metavar="FILE",
                        help="write the scores: .csv, .json (records) or .parquet; - for CSV on stdout")


class _Deprecated(argparse.Action):
    """An old spelling of an option, still taken for a release, with a warning."""

    def __init__(self, option_strings, dest, new_option: str, **kwargs):
        self.new_option = new_option
        super().__init__(option_strings, dest, **kwargs)

    def __call__(self, parser, namespace, values, option_string=None):
        print(f"{parser.prog.split()[0]}: warning: {option_string} is deprecated; use {self.new_option}",
              file=sys.stderr)
        setattr(namespace, self.dest, values)


def add_renamed_option(parser: argparse.ArgumentParser, new: str, old: str, *, required: bool = False,
                       **kwargs) -> None:
    """Option `new`, with `old` still taken (and warned about) in its place;
    `required`: one of the two must be given."""
    dest = new.lstrip("-").replace("-", "_")
    group = parser.add_mutually_exclusive_group(required=required)
    group.add_argument(new, dest=dest, **kwargs)
    group.add_argument(old, dest=dest, action=_Deprecated, new_option=new, help=argparse.SUPPRESS,
                       metavar=kwargs.get("metavar"))


def add_model_store_argument(parser: argparse.ArgumentParser, *, old: str | None = None) -> None:
    """--model-store, the morvain store; `old` an earlier spelling still taken."""
    help = "model store file (default: the setting MORVAIN_STORE)"
    if old is None:
        parser.add_argument("--model-store", metavar="PATH", help=help)
    else:
        add_renamed_option(parser, "--model-store", old, metavar="PATH", help=help)


def add_results_argument(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--results", metavar="PATH", help="results store file (default: the setting QUORVEL_RESULTS)")


def time_argument(text: str | None, what: str):
    """A "YYYY-MM-DD HH:MM:SS" text as a datetime; ValueError naming the option."""
    if text is None:
        return None
    when = plant_time.exact(text)
    if when is None:
        raise InputError(f"{what} {text!r} is not a time of the form \"YYYY-MM-DD HH:MM:SS\"")
    return when


def stored_model(model_id: str, version: str | None, store: str | None) -> morvain.StoredModel:
    """The model store's entry; version None is the newest version."""
    if version is not None:
        return morvain.show(model_id, version, path=store)
    try:
        return morvain.show(model_id, morvain.LATEST, path=store)
    except LookupError:
        raise NotFoundError(f"model {model_id} is not in the model store {store if store is not None else morvain.default_store_path()}") from None


def _time_text(when) -> str:
    return plant_time.format(pd.Timestamp(when))


def check_out(out: str | None) -> None:
    """Refuse an output file of an unknown kind before any work is done."""
    if out is not None and out != "-" and Path(out).suffix.lower() not in OUTPUT_FORMATS:
        raise InputError(f"--out {out!r}: the file name must end in {', '.join(OUTPUT_FORMATS)} (or be - for CSV on stdout)")


def write_frame(frame: pd.DataFrame, out: str) -> str:
    """Write a scored frame to `out` by its suffix; "-" is CSV on stdout.

    CSV holds exactly: time, T2, Q, phi, limit, alarm and the point columns;
    JSON (records) and Parquet hold the status column too.
    """
    if out == "-":
        _csv_frame(frame).to_csv(sys.stdout, index=False, lineterminator="\n")
        return "standard output"
    check_out(out)
    path = Path(out)
    suffix = path.suffix.lower()
    if suffix == ".csv":
        _csv_frame(frame).to_csv(path, index=False, lineterminator="\n")
    elif suffix == ".json":
        records = []
        for when, row in zip(frame.index, frame.to_dict("records")):
            record = {"time": _time_text(when)}
            for key, value in row.items():
                if isinstance(value, float) and not math.isfinite(value):
                    value = None
                record[key] = value
            records.append(record)
        path.write_text(json.dumps(records, indent=1, default=_json_value) + "\n")
    else:
        try:
            import pyarrow  # noqa: F401
        except ImportError:
            raise InputError("writing .parquet needs pyarrow: python -m pip install 'quorvel[parquet]'") from None
        frame.reset_index().to_parquet(path, index=False)
    return str(path)


def _json_value(value):
    if hasattr(value, "item"):  # NumPy scalars
        return value.item()
    raise TypeError(f"{type(value).__name__} is not JSON")


def _csv_frame(frame: pd.DataFrame) -> pd.DataFrame:
    table = frame.drop(columns=["status"])
    table.insert(0, "time", [_time_text(t) for t in frame.index])
    return table


def summary(frame: pd.DataFrame, heading: str) -> list:
    """The one-screen summary of a scored frame, as lines."""
    points = [c[len("flag:"):] for c in frame.columns if c.startswith("flag:")]
    lines = [heading]
    scored = frame[frame["status"] == "ok"]
    missing = len(frame) - len(scored)
    lines.append(f"  samples          {len(frame)}" + (f" ({missing} not scored: missing values)" if missing else ""))
    if len(frame):
        limit = float(frame["limit"].iloc[0])
        alarms = frame.index[frame["alarm"].to_numpy(dtype=bool)]
        if len(alarms):
            lines.append(f"  above the limit  {len(alarms)} (combined index > Kesi_99 = {limit:.4g}), "
                         f"first {_time_text(alarms[0])}, last {_time_text(alarms[-1])}")
        else:
            lines.append(f"  above the limit  0 (combined index > Kesi_99 = {limit:.4g})")
        if len(scored):
            worst = scored["phi"].idxmax()
            lines.append(f"  largest index    {scored['phi'].max():.4g} at {_time_text(worst)}")
    counts = []
    for name in points:
        flagged = frame.index[frame[f"flag:{name}"].to_numpy() != 0]
        if len(flagged):
            counts.append((len(flagged), name, flagged[0], flagged[-1]))
    counts.sort(key=lambda item: (-item[0], points.index(item[1])))
    if not counts:
        lines.append("  flagged points   none")
        return lines
    width = max(len("point"), *(len(name) for _, name, _, _ in counts[:SUMMARY_POINTS]))
    lines.append("  flagged points, most flagged first:")
    lines.append(f"    {'point':<{width}}  samples  first flagged        last flagged")
    for count, name, first, last in counts[:SUMMARY_POINTS]:
        lines.append(f"    {name:<{width}}  {count:>7}  {_time_text(first):<19}  {_time_text(last)}")
    if len(counts) > SUMMARY_POINTS:
        lines.append(f"    ... and {len(counts) - SUMMARY_POINTS} more")
    return lines
