"""What the subcommands of `quorvel-monitor` share: their parser frame,
the expected failures, the model lookup, the output files and the summary.

Every command line, `--help` included, imports this package, so it imports
only what parsing needs; pandas, the road and the stores are imported by the
work that uses them."""

from __future__ import annotations

import argparse
import json
import math
import sqlite3
import sys
from pathlib import Path
from typing import TYPE_CHECKING

import morvain
from quorvel_services.errors import InputError, NotFoundError, QuorvelError

if TYPE_CHECKING:
    import pandas as pd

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
    from quorvel_services import plant_time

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
    import pandas as pd

    from quorvel_services import plant_time

    return plant_time.format(pd.Timestamp(when))


def check_out(out: str | None, option: str = "--out") -> None:
    """Refuse an output file of an unknown kind before any work is done."""
    if out is not None and out != "-" and Path(out).suffix.lower() not in OUTPUT_FORMATS:
        raise InputError(f"{option} {out!r}: the file name must end in {', '.join(OUTPUT_FORMATS)} (or be - for CSV on stdout)")


def write_frame(frame: pd.DataFrame, out: str) -> str:
    """Write a scored frame to `out` by its suffix; "-" is CSV on stdout.

    CSV holds exactly: time, T2, Q, phi, limit, alarm and the point columns;
    JSON (records) and Parquet hold the status column too. A frame with
    partial samples gains the columns "estimate:<point>" at the end, the
    values put in for their missing points (monitoring.partial).
    """
    from quorvel_services.monitoring.partial import with_estimate_columns

    frame = with_estimate_columns(frame)
    if out == "-":
        _write_csv(frame, sys.stdout)
        return "standard output"
    check_out(out)
    path = Path(out)
    suffix = path.suffix.lower()
    if suffix == ".csv":
        with open(path, "w", encoding="utf-8", newline="") as handle:
            _write_csv(frame, handle)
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
        _need_pyarrow()
        table = frame.reset_index()
        # pandas writes attrs into the file's metadata as JSON; the estimates
        # of partial samples are columns already
        table.attrs = {}
        _write_parquet(table, path)
    return str(path)


# Values (rows x columns) of a Parquet row group: Arrow's copy of a frame
# is as large as the frame, so a long one is written a row group at a time.
_PARQUET_GROUP_VALUES = 1 << 21


def _write_parquet(table: pd.DataFrame, path: Path) -> None:
    """``table.to_parquet(path, index=False)``, the same file for a table of
    up to one row group, and the same schema, rows and values (read back)
    for a longer one, converted to Arrow and written a row group at a time
    instead of whole (a year at a minute of ten points: one group of 525 600
    rows, about 100 MB of Arrow's beside the frame, became seven of 77 672)."""
    rows = max(1024, _PARQUET_GROUP_VALUES // max(1, len(table.columns)))
    if len(table) <= rows:
        table.to_parquet(path, index=False)
        return
    import pyarrow as pa
    import pyarrow.parquet as pq

    first = pa.Table.from_pandas(table.iloc[:rows], preserve_index=False)
    with pq.ParquetWriter(path, first.schema, compression="snappy") as writer:
        writer.write_table(first)
        del first
        for begin in range(rows, len(table), rows):
            writer.write_table(pa.Table.from_pandas(table.iloc[begin:begin + rows], schema=writer.schema,
                                                    preserve_index=False))


def _need_pyarrow() -> None:
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        raise InputError("writing .parquet needs pyarrow: python -m pip install 'quorvel[parquet]'") from None


def _json_value(value):
    if hasattr(value, "item"):  # NumPy scalars
        return value.item()
    raise TypeError(f"{type(value).__name__} is not JSON")


# Rows turned into text at a time: their texts are Python objects (tens of
# megabytes for this many rows of a 50-point model), the block's one text a
# few megabytes.
_CSV_BLOCK_ROWS = 16384


def _write_csv(frame: pd.DataFrame, handle) -> None:
    """The text pandas' ``to_csv(index=False, lineterminator="\\n")`` writes
    of the time and the frame's columns but the status, made column by column
    with NumPy: each distinct value's text is made once (``repr`` of a float,
    as pandas writes it; empty for NaN), and the rows are joined in blocks.

    pandas' writer, and Arrow's (whose number texts differ: "1" for 1.0,
    "0.00001" for 1e-05), are no use here: the first takes a Python call
    per cell, the second changes the text.
    """
    import csv

    import numpy as np

    from quorvel_services import plant_time

    table = frame.drop(columns=["status"])
    # the header as the csv module quotes it, as pandas' writer does
    csv.writer(handle, lineterminator="\n").writerow(["time", *map(str, table.columns)])
    columns = [table[name].to_numpy() for name in table.columns]
    for first in range(0, len(table), _CSV_BLOCK_ROWS):
        block = slice(first, first + _CSV_BLOCK_ROWS)
        texts = [plant_time.format_column(table.index[block])]
        texts += [_cell_texts(values[block], np) for values in columns]
        handle.write("\n".join(map(",".join, zip(*texts))) + "\n")


def _cell_texts(values, np) -> list:
    if values.dtype.kind == "f":
        # by bit pattern, so that -0.0 keeps its own text; NaN is an empty cell
        bits = np.ascontiguousarray(values, dtype=np.float64).view(np.int64)
        distinct, which = np.unique(bits, return_inverse=True)
        words = ["" if v != v else repr(v) for v in distinct.view(np.float64).tolist()]
    elif values.dtype.kind in "biu":
        distinct, which = np.unique(values, return_inverse=True)
        words = [str(v) for v in distinct.tolist()]
    else:
        return ["" if v is None or v != v else str(v) for v in values.tolist()]
    return np.array(words, dtype=object)[which.reshape(-1)].tolist()


def summary(frame: pd.DataFrame, heading: str) -> list:
    """The one-screen summary of a scored frame, as lines."""
    points = [c[len("flag:"):] for c in frame.columns if c.startswith("flag:")]
    lines = [heading]
    # a mask of the scored rows, not a copy of them: a year's frame is a hundred megabytes
    scored = frame["status"].isin(["ok", "partial"]).to_numpy()
    statuses = frame["status"].value_counts()
    why = {"missing": "with missing values", "overflow": "with values too large to score"}
    unscored = [f"{statuses[s]} {text}" for s, text in why.items() if statuses.get(s, 0)]
    lines.append(f"  samples          {len(frame)}"
                 + (f" ({len(frame) - int(scored.sum())} not scored: {', '.join(unscored)})" if unscored else "")
                 + (f" ({statuses['partial']} scored with missing points estimated)" if statuses.get("partial", 0)
                    else ""))
    if len(frame):
        # the model's Kesi_99 is the limit of complete samples; partial ones have their own
        complete = frame["limit"][frame["status"] != "partial"]
        limit = float((complete if len(complete) else frame["limit"]).iloc[0])
        alarms = frame.index[frame["alarm"].to_numpy(dtype=bool)]
        if len(alarms):
            lines.append(f"  above the limit  {len(alarms)} (combined index > Kesi_99 = {limit:.4g}), "
                         f"first {_time_text(alarms[0])}, last {_time_text(alarms[-1])}")
        else:
            lines.append(f"  above the limit  0 (combined index > Kesi_99 = {limit:.4g})")
        phi = frame["phi"][scored].dropna()
        if len(phi):
            lines.append(f"  largest index    {phi.max():.4g} at {_time_text(phi.idxmax())}")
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


# --------------------------------------------------------------------------
# Alarm episodes

#: The rule's help names the default, which lives with the rule in
#: monitoring.alarms (not imported for --help); a test keeps the two equal.
ALARM_RULE_DEFAULT_TEXT = "3/5/5"


def add_alarm_rule_argument(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--alarm-rule", metavar="ABOVE/OF/CLEAR[/SWITCH]",
                        help="the alarm rule: an alarm opens when ABOVE of the last OF scored samples are above the "
                        "limit and closes after CLEAR normal ones in a row; its point changes when another point "
                        f"dominates SWITCH scored samples in a row (default: the service's, {ALARM_RULE_DEFAULT_TEXT})")


def add_alarms_arguments(parser: argparse.ArgumentParser) -> None:
    """--alarms FILE and --alarm-rule, for the commands that write alarm episodes."""
    parser.add_argument("--alarms", metavar="FILE",
                        help="write the alarm episodes: .csv, .json (records) or .parquet; - for CSV on stdout")
    add_alarm_rule_argument(parser)


def alarm_rule(text: str | None):
    """The rule of --alarm-rule, the service's default when not given."""
    from quorvel_services.monitoring.alarms import AlarmRule, parse_rule

    return AlarmRule() if text is None else parse_rule(text, "--alarm-rule")


def add_max_missing_argument(parser: argparse.ArgumentParser) -> None:
    from morvain.missing import DEFAULT_MAX_ROW_MISSING  # the scoring's default share (monitoring.partial)

    parser.add_argument("--max-missing", metavar="SHARE",
                        help="the share of the model's columns a sample may miss and still be scored, its missing "
                        "values estimated (status partial); past it the sample is not scored (status missing). "
                        f"A number in [0, 1), 0: one missing point leaves a sample unscored (default "
                        f"{DEFAULT_MAX_ROW_MISSING:g})")


def max_missing(text: str | None, option: str = "--max-missing") -> float:
    """The share of --max-missing, the scoring's default when not given."""
    from quorvel_services.monitoring.partial import MAX_MISSING_SHARE, check_max_missing

    if text is None:
        return MAX_MISSING_SHARE
    try:
        value = float(text)
    except ValueError:
        raise InputError(f"{option} must be a number in [0, 1), got {text!r}") from None
    return check_max_missing(value, option)


def write_table(table: pd.DataFrame, out: str, option: str) -> str:
    """Write a table of its own columns (its index left out) to `out` by its
    suffix, as write_frame writes the scores: "-" is CSV on stdout, times are
    plant-time texts in CSV and JSON and timestamps in Parquet, numbers that
    are not finite and missing values are empty (CSV) or null (JSON)."""
    import pandas as pd

    check_out(out, option)
    suffix = ".csv" if out == "-" else Path(out).suffix.lower()
    if suffix == ".parquet":
        _need_pyarrow()
        table.to_parquet(out, index=False)
        return out
    texts = table.copy()
    for name in texts.columns:
        if texts[name].dtype.kind == "M":
            texts[name] = [None if t is pd.NaT else _time_text(t) for t in texts[name]]
    if suffix == ".csv":
        if out == "-":
            texts.to_csv(sys.stdout, index=False, lineterminator="\n")
            return "standard output"
        texts.to_csv(out, index=False, lineterminator="\n")
        return out
    records = [
        {key: None if value is None or value is pd.NA or (isinstance(value, float) and not math.isfinite(value))
         else value for key, value in row.items()}
        for row in texts.astype(object).to_dict("records")
    ]
    Path(out).write_text(json.dumps(records, indent=1, default=_json_value) + "\n")
    return out


def alarm_lines(episodes: list, rule) -> list:
    """The summary of alarm episodes: a line, and one a line for the first
    SUMMARY_POINTS of them."""
    open_at_end = bool(episodes) and episodes[-1]["state"] == "open"
    line = f"  alarm episodes   {len(episodes)} ({rule.describe()})"
    if open_at_end:
        line += ", the last still open after the last sample"
    lines = [line]
    if not episodes:
        return lines
    lines.append("    start                closed               samples  peak index  top point")
    for episode in episodes[:SUMMARY_POINTS]:
        closed = episode["closed"] or "open"
        top = episode["top_points"][0] if episode["top_points"] else None
        blamed = ""
        if top is not None:
            how = f"{top['flagged']} flagged" if top["flagged"] else "not flagged"
            blamed = f"{top['point']} ({how}, mean contribution {top['mean_contribution']:.4g})"
        lines.append(f"    {episode['start']:<19}  {closed:<19}  {episode['samples']:>7}  {episode['peak_phi']:>10.4g}  {blamed}")
    if len(episodes) > SUMMARY_POINTS:
        lines.append(f"    ... and {len(episodes) - SUMMARY_POINTS} more")
    return lines
