"""Command line of the model store: train, list, show, reset and delete models.

Exit status: 0 on success, 2 for a malformed command line, 1 when the work
itself fails (unreadable data, a model that is not stored, a damaged store):
those failures are morvain's own exceptions and print one line "morvain:
error: ..." and no traceback. Anything else is a bug: it prints its
traceback and exits 70.
"""

from __future__ import annotations

import argparse
import csv
import json
import math
import sys
import warnings
from collections.abc import Sequence

from . import adaptive, program, store
from .calibration import DEFAULT_BLOCKS, DEFAULT_CONFIDENCE, LIMIT_METHODS
from .components import K_RULES
from .missing import DEFAULT_MAX_POINT_MISSING, DEFAULT_MAX_ROW_MISSING, MissingDataWarning, check_missing_share
from .errors import MorvainError
from .record import TIME_COLUMN, describe, is_time_column
from .training import DEFAULT_LIMITS, DEFAULT_SHARE, train

EXIT_FAILURE = 1
EXIT_USAGE = 2


class _Failure(MorvainError):
    """An expected failure, reported as one line with exit status 1."""


def main(argv: Sequence[str] | None = None) -> int:
    return program.run_program(lambda: _run(argv))


def _run(argv: Sequence[str] | None) -> int:
    parser = _parser()
    try:
        args = parser.parse_args(argv)
        if getattr(args, "k", None) is not None and getattr(args, "k_rule", None) is not None:
            parser.error("argument --k-rule: not allowed with argument --k")
    except SystemExit as exc:  # argparse has printed its message already
        return int(exc.code) if isinstance(exc.code, int) else EXIT_USAGE
    try:
        args.run(args)
    except BrokenPipeError:
        raise
    except MorvainError as exc:
        print(f"morvain: error: {store.shown(program.error_text(exc))}", file=sys.stderr)
        return EXIT_FAILURE
    return 0


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="morvain",
        description="Train PCA monitoring models and manage the model store.",
        epilog="The store file is --store PATH, else the setting MORVAIN_STORE (the environment, or a key "
        "of the TOML file named by QUORVEL_CONFIG), else $XDG_DATA_HOME/morvain/store.sqlite.",
    )
    program.add_version_option(parser)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    p = commands.add_parser("train", help="train a model from a CSV file of normal operating data and store it")
    p.add_argument(
        "csv",
        metavar="CSV",
        help="header row of point names (an optional first column 'time' is ignored), one row per sample",
    )
    p.add_argument("--model-id", required=True, help="model id to store the model under")
    p.add_argument(
        "--version", required=True, help="version to store the model under, for example 'v-2020-06-10 10:49:08'"
    )
    choice = p.add_mutually_exclusive_group()
    choice.add_argument(
        "--share",
        type=_share,
        default=None,
        help=f"explained-variance share that decides K under the rule 'share' (default {DEFAULT_SHARE:g})",
    )
    choice.add_argument(
        "--k", type=_positive_int, default=None, dest="k", metavar="K", help="number of retained components"
    )
    p.add_argument(
        "--k-rule",
        choices=K_RULES,
        default=None,
        help="how K is chosen when --k is not given: explained share (the default), "
        "PRESS over contiguous blocks, or parallel analysis",
    )
    p.add_argument(
        "--limits",
        choices=LIMIT_METHODS,
        default=DEFAULT_LIMITS,
        help="Kesi_99 calibrated on held-out contiguous blocks (block-cv, the default) or the theoretical value",
    )
    p.add_argument(
        "--limit-confidence",
        type=_confidence,
        default=DEFAULT_CONFIDENCE,
        metavar="C",
        help=f"block-cv: Kesi_99 is the upper C confidence bound of the held-out 99th percentile "
        f"(default {DEFAULT_CONFIDENCE:g}); 'none' takes the plain percentile",
    )
    p.add_argument(
        "--blocks",
        type=_positive_int,
        default=DEFAULT_BLOCKS,
        metavar="B",
        help=f"contiguous blocks of the cross-validations (default {DEFAULT_BLOCKS}; each needs 10 rows)",
    )
    p.add_argument(
        "--lags",
        type=_lags_arg,
        default=0,
        metavar="L",
        help="lags of a dynamic model: each sample is monitored together with the L samples before it (default 0); "
        "'auto' chooses L in 0-4 from the training rows",
    )
    p.add_argument(
        "--filter",
        type=_filter_arg,
        default=None,
        metavar="ewma:LAMBDA|ewma:auto",
        help="an EWMA of phi / Kesi_99 with its own held-out limit judges the alarm (default none); 'ewma:auto' "
        "chooses lambda from the training rows",
    )
    p.add_argument(
        "--lock",
        nargs="+",
        action="extend",
        default=[],
        metavar="NAME",
        help="points to mark as locked (repeatable; put CSV before it, or the names swallow it)",
    )
    for option, default, what in (
        ("--max-row-missing", DEFAULT_MAX_ROW_MISSING, "rows (samples)"),
        ("--max-point-missing", DEFAULT_MAX_POINT_MISSING, "points"),
    ):
        p.add_argument(
            option,
            type=_missing_share,
            default=default,
            metavar="SHARE",
            help=f"{what} with a larger share of missing (blank) cells are left out and named (default {default:g})",
        )
    p.add_argument(
        "--adaptive",
        type=_adaptive_arg,
        nargs="?",
        const={},
        default=None,
        metavar="memory=7d[,cadence=1d,guard=2h,max_step=0.25,period=60s]",
        help="an adaptive model, which the service updates from its normal samples and saves as a new version "
        "at each cadence: its memory (or forgetting=LAMBDA per sample), the cadence, the guard around alarms, "
        "the cap of one update in standard deviations, and the sample period (default: from the file's time "
        f"column); defaults memory={adaptive.DEFAULT_MEMORY_DAYS:g}d, cadence=1d, guard=2h, "
        f"max_step={adaptive.DEFAULT_MAX_STEP:g}",
    )
    p.add_argument("--replace", action="store_true", help="overwrite the version if it is already stored")
    _store_option(p)
    p.set_defaults(run=_train)

    p = commands.add_parser("list", help="list the stored models and versions")
    _store_option(p)
    p.set_defaults(run=_list)

    p = commands.add_parser("show", help="show one stored model (without VERSION: its newest version)")
    p.add_argument("model_id", metavar="MODEL_ID")
    p.add_argument("version", metavar="VERSION", nargs="?", default=None, help="default: the newest version")
    p.add_argument("--json", action="store_true", help="print the description record as JSON")
    _store_option(p)
    p.set_defaults(run=_show)

    p = commands.add_parser(
        "reset",
        help="make VERSION of an adaptive model the newest again, by storing a copy of it (nothing is deleted)",
    )
    p.add_argument("model_id", metavar="MODEL_ID")
    p.add_argument("version", metavar="VERSION")
    _store_option(p)
    p.set_defaults(run=_reset)

    p = commands.add_parser("delete", help="delete one version of a model")
    p.add_argument("model_id", metavar="MODEL_ID")
    p.add_argument("version", metavar="VERSION")
    _store_option(p)
    p.set_defaults(run=_delete)
    return parser


def _store_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--store", metavar="PATH", default=None, help="the store file")


def _missing_share(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    try:
        return check_missing_share(value, "the share")
    except MorvainError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def _share(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not 0 < value <= 1:
        raise argparse.ArgumentTypeError(f"{text} is not in (0, 1]")
    return value


def _confidence(text: str) -> float | None:
    if text.strip().lower() == "none":
        return None
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number or 'none'") from None
    if not 0.5 <= value < 1:
        raise argparse.ArgumentTypeError(f"{text} is not in [0.5, 1)")
    return value


def _lags_arg(text: str) -> int | str:
    if text.strip().lower() == "auto":
        return "auto"
    try:
        return _count_arg(text)
    except argparse.ArgumentTypeError as exc:
        raise argparse.ArgumentTypeError(f"{exc} (or 'auto')") from None


def _filter_arg(text: str) -> str | None:
    from .errors import InputError
    from .filtering import check_filter

    try:
        return None if check_filter(text) is None else text
    except InputError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


_DURATION_UNITS = {"s": 1, "m": 60, "h": 3600, "d": 86400}


def _duration(text: str, what: str) -> float:
    """Seconds of a duration "90s", "15m", "2h", "30d" (a bare number is seconds)."""
    unit = text[-1:].lower()
    number = text[:-1] if unit in _DURATION_UNITS else text
    try:
        value = float(number) * _DURATION_UNITS.get(unit, 1)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{what}={text!r} is not a duration such as 90s, 15m, 2h or 30d") from None
    if not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError(f"{what}={text!r} is not a duration of 0 or more")
    return value


def _adaptive_arg(text: str) -> dict:
    """The keyword arguments of morvain.adaptive.make_adaptive in "key=value,..." form."""
    out: dict = {}
    for item in filter(None, (part.strip() for part in text.split(","))):
        key, sep, value = item.partition("=")
        key, value = key.strip().lower(), value.strip()
        if not sep or not value:
            raise argparse.ArgumentTypeError(f"{item!r} is not key=value")
        if key in out or (key in ("memory", "forgetting") and {"memory_days", "forgetting"} & out.keys()):
            raise argparse.ArgumentTypeError(f"{key!r} given twice (memory and forgetting exclude each other)")
        if key == "memory":
            out["memory_days"] = _duration(value, key) / 86400
        elif key == "cadence":
            seconds = _duration(value, key)
            if seconds < 1 or seconds != int(seconds):
                raise argparse.ArgumentTypeError(f"cadence={value!r} must be a whole number of seconds, at least 1")
            out["cadence_s"] = int(seconds)
        elif key == "guard":
            out["guard_s"] = _duration(value, key)
        elif key == "period":
            out["sample_period_s"] = _duration(value, key)
        elif key in ("max_step", "forgetting"):
            try:
                out[key] = float(value)
            except ValueError:
                raise argparse.ArgumentTypeError(f"{key}={value!r} is not a number") from None
        else:
            raise argparse.ArgumentTypeError(
                f"{key!r} is not an adaptive parameter (memory, forgetting, cadence, guard, max_step, period)"
            )
    return out


def _count_arg(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not an integer") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"{text} is not 0 or more")
    return value


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not an integer") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text} is not at least 1")
    return value


# --------------------------------------------------------------------------
# Commands


def _train(args) -> None:
    names, X = read_csv(args.csv)
    unknown = [name for name in args.lock if name not in names]
    if unknown:
        raise _Failure(f"--lock {unknown[0]!r}: no such column in {args.csv} (columns: {', '.join(names)})")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", MissingDataWarning)
        record = _train_record(args, X, names)
    for warning in caught:
        if issubclass(warning.category, MissingDataWarning):
            print(f"morvain: warning: {warning.message}", file=sys.stderr)
        else:
            warnings.warn_explicit(warning.message, warning.category, warning.filename, warning.lineno)
    description = describe(record, args.lock)
    if args.adaptive is not None:
        asked = dict(args.adaptive)
        if "forgetting" not in asked and "sample_period_s" not in asked:
            asked["sample_period_s"] = sample_period(args.csv)
        description = adaptive.make_adaptive(description, **asked)
        record = description["para"]["Model_info"]
    entry = store.save(args.model_id, args.version, description, replace=args.replace, path=args.store)
    print(
        f"stored model {store.shown(entry.model_id)} version {entry.version!r} in {store.store_path(args.store)}: "
        f"{len(record['point_names'])} points, {record['n_train']} rows, K = {record['K']} "
        f"({100 * record['explained_share']:.1f} % of the variance)"
    )
    print("\n".join("  " + line for line in _summary(record)))


def _train_record(args, X, names) -> dict:
    return train(
        X,
        names,
        share=args.share,
        K=args.k,
        lags=args.lags,
        k_rule=args.k_rule,
        limits=args.limits,
        blocks=args.blocks,
        limit_confidence=args.limit_confidence,
        max_row_missing=args.max_row_missing,
        max_point_missing=args.max_point_missing,
        filter=args.filter,
    )


def _summary(record) -> list[str]:
    """How K and the limits were made, for train and show; old records lack some keys."""
    lines = []
    if record.get("lags"):
        lines.append(f"lags       {record['lags']}: {len(record['Train_X_mean'])} columns of {len(record['point_names'])} points")
    if record.get("lags_rule") == "auto":
        lines.append(f"lags rule  auto: {record.get('lags_note', '')}")
        lines += ["  " + line for line in _lag_evidence(record.get("lags_evidence"))]
    if "k_rule" in record:
        lines.append(f"K rule     {record['k_rule']}: {record.get('k_rule_note', '')}")
    lines += [
        f"T2CUL_99   {record['T2CUL_99']!r}",
        f"QCUL_99    {record['QCUL_99']!r}",
        f"Kesi_99    {record['Kesi_99']!r}",
    ]
    method = record.get("limit_method")
    if method == "block-cv":
        lines.append(
            f"limit      block-cv over {record.get('cv_blocks')} contiguous blocks: {record.get('limit_factor', 0):.4g} "
            f"times the theoretical Kesi_99 {record.get('Kesi_99_theory', 0):.6g}"
        )
        if isinstance(record.get("limit_basis"), str):
            lines.append(f"basis      {store.shown(record['limit_basis'])}")
    elif method == "theory":
        lines.append("limit      theoretical (Yue and Qin's combined-index limit)")
    rate = record.get("expected_false_alarm_rate")
    if isinstance(rate, (int, float)):
        lines.append(
            f"expects    {100 * rate:.1f} % of normal samples above Kesi_99 "
            f"({record.get('expected_false_alarm_basis', 'nominal')})"
        )
    lines += _filter_lines(record)
    lines += _gap_lines(record)
    lines += _adaptive_lines(record)
    return lines


def _adaptive_lines(record) -> list[str]:
    """The adaptive parameters and where the version stands (none for a fixed model)."""
    state = record.get("adaptive")
    if state is None:
        return []
    try:
        adapt = adaptive.check_record(record)
        memory = adapt.memory_samples
        period = state.get("sample_period_s")
        memory_text = f"{memory:.6g} samples" + (f" = {memory * period / 86400:.3g} days" if period else "")
        lines = [
            f"adaptive   forgetting {adapt.forgetting!r} per learnt sample (memory {memory_text}); a version every "
            f"{_seconds(adapt.cadence_s)}, nothing learnt within {_seconds(adapt.guard_s)} of an alarm, one update "
            f"moves a mean by at most {adapt.max_step:g} standard deviations",
            f"  learnt   {state.get('learnt_samples', 0)} samples"
            + (f" through {adapt.through}" if adapt.through else " (the trained version)")
            + f", weight {state['weight']:.6g}, effective rows {state.get('effective_rows', 0):.6g}",
        ]
        if adapt.parent is not None:
            lines.append(
                f"  parent   {store.shown(adapt.parent)}"
                + (f" (a reset copy of {store.shown(str(state['reset_of']))})" if state.get("reset_of") else "")
                + (f"; capped: the update moved {state.get('step_scale', 1):.3g} of the way, its full step "
                   f"{state.get('step', 0):.3g} standard deviations" if state.get("capped") else "")
            )
    except (KeyError, TypeError, AttributeError, ValueError):
        return ["adaptive   (unreadable)"]
    return lines


def _seconds(value: float) -> str:
    """A duration in its largest whole unit: 86400 -> "1d", 5400 -> "90m"."""
    for unit, size in (("d", 86400), ("h", 3600), ("m", 60)):
        if value >= size and value % size == 0:
            return f"{value / size:g}{unit}"
    return f"{value:g}s"


def _gap_lines(record) -> list[str]:
    """The summary's account of the gaps a record was trained with (none for complete data)."""
    shares = record.get("missing_share")
    if not isinstance(shares, list) or not shares:
        return []
    names = record.get("point_names") or []
    worst = max(range(len(shares)), key=lambda j: shares[j])
    lines = [
        f"gaps       {record.get('missing_cells', 0)} missing cells, estimated by EM; most in "
        f"{store.shown(str(names[worst])) if worst < len(names) else worst} ({100 * shares[worst]:.1f} %)"
    ]
    left = [store.shown(str(p)) for p in record.get("points_left_out") or []]
    rows = record.get("rows_left_out") or []
    if left or rows:
        lines.append(f"left out   {len(left)} point(s){': ' + ', '.join(left) if left else ''}; {len(rows)} row(s)")
    return lines


def _filter_lines(record) -> list[str]:
    """The filter's lines of the summary: its lambda, limit and basis, and for 'auto' the evidence."""
    if record.get("filter") is None:
        return []
    try:
        lines = [
            f"filter     {record['filter']}, lambda {record['filter_lambda']:g} ({record.get('filter_rule', 'given')}: "
            f"{store.shown(str(record.get('filter_note', '')))}): the alarm judges the EWMA of phi / Kesi_99 "
            f"against {record['filter_limit']:.4g}, starting from {record['filter_start']:.4g}",
            f"  basis    {store.shown(str(record.get('filter_basis', '')))}",
            f"  expects  {100 * record['filter_expected_false_alarm_rate']:.1f} % of normal samples above its limit "
            "(held-out blocks)",
        ]
        evidence = record.get("filter_evidence")
        if isinstance(evidence, list):
            rows = [
                (
                    f"{e['lambda']:g}",
                    f"{e['filter_limit']:.4g}",
                    f"{e['autocorrelation_time']:.1f}",
                    f"{100 * e['held_out_false_alarm_rate']:.1f} %",
                    f"{100 * e['held_out_detection']:.1f} %",
                    "yes" if e.get("candidate") else "",
                )
                for e in evidence
            ]
            lines += ["  " + line for line in _table(("LAMBDA", "LIMIT", "MEMORY", "HELD-OUT FA", "DETECTION",
                                                      "CANDIDATE"), rows)]
    except (KeyError, TypeError, AttributeError, ValueError):
        return ["filter     (unreadable)"]
    return lines


def _lag_evidence(evidence) -> list[str]:
    """The table of the lags compared by the rule 'auto'."""
    if not isinstance(evidence, list):
        return []
    rows = []
    try:
        for e in evidence:
            pacf, share, halves = e.get("pacf_points"), e.get("share"), e.get("half_factors")
            rows.append(
                (
                    str(e["lags"]),
                    "-" if share is None else f"{share:g}",
                    "-" if pacf is None else str(pacf),
                    str(e["K"]),
                    f"{e['limit_factor']:.4g}",
                    "-" if halves is None else " ".join(f"{h:.4g}" for h in halves),
                    f"{100 * e['held_out_false_alarm_rate']:.1f} %",
                    f"{100 * e['held_out_detection']:.1f} %",
                    "yes" if e.get("candidate") else "",
                )
            )
    except (KeyError, TypeError, AttributeError, ValueError):
        return ["(the evidence of the lags is unreadable)"]
    return _table(("L", "SHARE", "PACF POINTS", "K", "FACTOR", "HALF FACTORS", "HELD-OUT FA", "DETECTION", "CANDIDATE"),
                  rows)


def _list(args) -> None:
    # Reading would take a missing file for an empty store; a mistyped path
    # or setting must not look like a store without models.
    file = store.store_path(args.store)
    if not file.exists():
        raise store.StoreError(f"there is no model store at {file} (morvain train creates it)")
    entries = store.list_models(path=args.store)
    if not entries:
        print(f"no models in {file}")
        return
    rows = []
    for e in entries:
        points, K = _points_and_K(e.description)
        rows.append(
            (store.shown(e.model_id), store.shown(e.version), store.shown(str(e.created)), points, K, _parent(e))
        )
    print("\n".join(_table(("MODEL_ID", "VERSION", "SAVED (UTC)", "POINTS", "K", "PARENT"), rows)))


def _parent(entry) -> str:
    """The PARENT cell: the version an adaptive one was derived from ("" for the trained or a fixed one)."""
    try:
        parent = entry.description["para"]["Model_info"]["adaptive"]["parent"]
    except (KeyError, TypeError):
        return ""
    return store.shown(str(parent)) if parent is not None else ""


def _points_and_K(description) -> tuple[str, str]:
    """The POINTS and K cells of a listed entry: "?" for what a damaged one lacks."""
    try:
        record = description["para"]["Model_info"]
        names = record.get("point_names")
        points = len(names) if isinstance(names, list) else len(description["pointInfo"])
        return str(points), store.shown(str(record["K"]))
    except (KeyError, TypeError, AttributeError):
        return "?", "?"


def _show(args) -> None:
    version = store.LATEST if args.version is None else args.version
    entry = store.show(args.model_id, version, path=args.store)
    if args.json:
        print(json.dumps(entry.description, indent=2, ensure_ascii=False))
        return
    record = entry.record
    explained = record.get("explained_share")
    lines = [
        f"model {store.shown(entry.model_id)} version {entry.version!r}, saved {entry.created} UTC",
        f"algorithm  {entry.description['algorithm']}",
        f"training   {record.get('n_train', '?')} rows, {len(record['Train_X_mean'])} columns",
        f"K          {record['K']} ({_k_basis(record)}"
        + (f", explains {100 * explained:.1f} %)" if isinstance(explained, (int, float)) else ")"),
        *_summary(record),
        "",
    ]
    points = entry.description["pointInfo"]
    lines += _table(
        ("#", "POINT", "LOCK", "MEAN", "STD"),
        [
            (
                str(j),
                store.shown(p["name"]),
                "yes" if p["lock"] else "",
                f"{record['Train_X_mean'][j]:.6g}",
                f"{record['Train_X_std'][j]:.6g}",
            )
            for j, p in enumerate(points)
        ],
    )
    lines.append("")
    lines += _components(record)
    print("\n".join(lines))


def _components(record) -> list[str]:
    """One row per principal component: the eigenvalue, its share of the
    variance, the running share, and whether it is among the K retained.

    The eigenvalues belong to the components, not to the points, even
    though there are as many of each."""
    values = record["featValue"]
    total = sum(values)
    rows, running = [], 0.0
    for c, value in enumerate(values):
        running += value
        rows.append(
            (
                str(c + 1),
                f"{value:.6g}",
                f"{100 * value / total:.1f} %",
                f"{100 * running / total:.1f} %",
                "yes" if c < record["K"] else "",
            )
        )
    return _table(("COMPONENT", "EIGENVALUE", "SHARE", "CUMULATIVE", "RETAINED"), rows)


def _table(header, rows) -> list[str]:
    """Left-aligned columns two spaces apart, the header first."""
    rows = [header, *rows]
    widths = [max(len(row[c]) for row in rows) for c in range(len(header))]
    return ["  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip() for row in rows]


def _k_basis(record) -> str:
    share = record.get("share")
    if isinstance(share, (int, float)) and not isinstance(share, bool):
        return f"share {share:g}"
    rule = record.get("k_rule", "given")
    return "given" if rule == "given" else f"rule {rule}"


def _reset(args) -> None:
    entry = store.show(args.model_id, args.version, path=args.store)
    if adaptive.adaptation(entry.description) is None:
        raise _Failure(
            f"model {store.shown(entry.model_id)} version {entry.version!r} is not adaptive; "
            "only an adaptive model's versions are reset"
        )
    taken = {e.version for e in store.list_models(path=args.store) if e.model_id == entry.model_id}
    k = 1
    while f"{entry.version}+reset{k}" in taken:
        k += 1
    description = json.loads(json.dumps(entry.description))
    state = description["para"]["Model_info"]["adaptive"]
    # The copy has learnt what VERSION learnt, so updates continue from its
    # "through"; its parent names what it copies.
    state.update(parent=entry.version, reset_of=entry.version)
    copy = store.save(entry.model_id, f"{entry.version}+reset{k}", description, path=args.store)
    print(
        f"model {store.shown(copy.model_id)}: version {copy.version!r}, a copy of {entry.version!r}, is the newest "
        f"in {store.store_path(args.store)}"
    )


def _delete(args) -> None:
    store.delete(args.model_id, args.version, path=args.store)
    print(f"deleted model {store.shown(args.model_id)} version {args.version!r} from {store.store_path(args.store)}")


# --------------------------------------------------------------------------
# Training data


def sample_period(path: str) -> float:
    """The median spacing in seconds of the times in a training file's first column "time".

    An adaptive model's memory is in days, its forgetting factor per
    sample, so the file's own times convert one into the other.
    """
    import datetime

    try:
        with open(path, newline="", encoding="utf-8-sig") as f:
            reader = csv.reader(f)
            header = next((row for row in reader if any(cell.strip() for cell in row)), None)
            if header is None or not is_time_column(header[0].strip()):
                raise _Failure(
                    f"{path}: without a first column {TIME_COLUMN!r} the sample period of an adaptive model must "
                    "be given (--adaptive ...,period=60s)"
                )
            times = []
            for cells in reader:
                if not any(cell.strip() for cell in cells):
                    continue
                try:
                    times.append(datetime.datetime.fromisoformat(cells[0].strip()))
                except ValueError:
                    raise _Failure(f"{path} line {reader.line_num}: {cells[0].strip()!r} is not a time") from None
    except OSError as exc:
        raise _Failure(program.error_text(exc)) from None
    steps = sorted((b - a).total_seconds() for a, b in zip(times, times[1:]))
    steps = [s for s in steps if s > 0]
    if not steps:
        raise _Failure(f"{path}: the times of column {TIME_COLUMN!r} do not advance, so they give no sample period")
    return float(steps[len(steps) // 2])


def read_csv(path: str) -> tuple[list[str], list[list[float]]]:
    """Point names and rows of a training CSV file.

    The first row names the points; a first column named "time" is dropped.
    Every other cell must be a finite number or missing (blank or "nan",
    read as NaN); errors name the file line and the column. Blank lines
    are skipped.
    """
    try:
        with open(path, newline="", encoding="utf-8-sig") as f:
            reader = csv.reader(f)
            try:
                return _parse(path, reader)
            except csv.Error as exc:
                raise _Failure(f"{path} line {reader.line_num}: {exc}") from None
    except UnicodeDecodeError as exc:
        raise _Failure(f"{path}: not a UTF-8 text file ({exc.reason} at byte {exc.start})") from None
    except OSError as exc:
        raise _Failure(program.error_text(exc)) from None


def _parse(path: str, reader) -> tuple[list[str], list[list[float]]]:
    header = next(reader, None)
    while header is not None and not any(cell.strip() for cell in header):
        header = next(reader, None)
    if header is None:
        raise _Failure(f"{path}: the file is empty; it needs a header row of point names")
    header = [cell.strip() for cell in header]
    skip = 1 if header and is_time_column(header[0]) else 0
    names = header[skip:]
    for j, name in enumerate(names, start=skip + 1):
        if not name:
            raise _Failure(f"{path} line {reader.line_num}: column {j} has no name")
        if names.count(name) > 1:
            raise _Failure(f"{path} line {reader.line_num}: column name {name!r} appears twice")
    if not names:
        raise _Failure(f"{path}: no point columns besides {TIME_COLUMN!r}")
    rows = []
    for cells in reader:
        if not any(cell.strip() for cell in cells):
            continue
        where = f"{path} line {reader.line_num}"
        if len(cells) != len(header):
            raise _Failure(f"{where}: {len(cells)} fields, but the header has {len(header)}")
        row = []
        for name, cell in zip(names, cells[skip:]):
            if not cell.strip():  # a blank cell is a missing value, which training handles
                row.append(math.nan)
                continue
            try:
                value = float(cell)
            except ValueError:
                raise _Failure(f"{where}, column {name!r}: {cell.strip()!r} is not a number") from None
            if math.isinf(value):
                raise _Failure(f"{where}, column {name!r}: {cell.strip()!r} is not a finite number")
            row.append(value)
        rows.append(row)
    if not rows:
        raise _Failure(f"{path}: no data rows after the header")
    return names, rows


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
