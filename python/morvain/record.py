"""The rules of the model record and of the description record around it.

One place decides what a record must hold: the trainer checks what it
builds against these rules before handing it out, and the store checks what
it is given before writing it and what it reads before returning it, so a
record that passes is one ``quorvel.pca`` can use.

Model record (``Model_info``): ``Train_X_mean``, ``Train_X_std``,
``featValue`` (m numbers each), ``featVec`` (m rows of m numbers), ``K`` (an
integer, 1 <= K <= m - 1: the residual space must not be empty, or the SPE
limit is zero) and the positive limits ``T2CUL_99``, ``QCUL_99``,
``Kesi_99``. A lagged model (``lags`` = L > 0) has m = p·(L+1) columns for
its p base points: ``point_names`` lists the base points and
``column_names`` the augmented columns (see :mod:`morvain.lags`). A model
with the optional filter (``filter`` = "ewma") has ``filter_lambda`` in
(0, 1), a positive ``filter_limit`` and ``filter_start`` >= 0 (see
:mod:`morvain.filtering`). Any further keys are kept as they are, as long
as they are plain JSON values.

Description record: ``{"algorithm": "PCA", "pointInfo": [{"name", "lock"},
...], "para": {"Model_info": record}}``, one ``pointInfo`` item per model
column. A locked point locks every lagged copy of it.
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Mapping, Sequence

import numpy as np

from .errors import InputError
from .lags import check_lags, lag_column_names

__all__ = [
    "LIMIT_KEYS",
    "MODEL_KEYS",
    "TIME_COLUMN",
    "check_K",
    "check_point_names",
    "check_requestable",
    "checked_description",
    "checked_record",
    "column_names",
    "describe",
    "is_time_column",
    "model_key",
    "plain",
    "version_text",
]

#: Keys a model record must have, those that ``quorvel.pca`` reads.
MODEL_KEYS = ("Train_X_mean", "Train_X_std", "featValue", "featVec", "K", "T2CUL_99", "QCUL_99", "Kesi_99")

#: The three control limits, in the order pca reads them.
LIMIT_KEYS = ("T2CUL_99", "QCUL_99", "Kesi_99")

_WHERE = "Model_info"

#: The column of sample times in training files, frames and windows: never a point.
TIME_COLUMN = "time"


def check_K(K, m: int, what: str = "K") -> int:
    """`K` as an int, or ValueError unless it is an integer in 1 ... m - 1."""
    if isinstance(K, bool) or not isinstance(K, (int, np.integer)):
        raise InputError(f"{what} must be an integer, got {K!r}")
    K = int(K)
    if not 1 <= K <= m - 1:
        raise InputError(f"{what} = {K} is out of range: with {m} variables K must be between 1 and {m - 1}")
    return K


def default_names(m: int) -> list[str]:
    return [f"x{j + 1}" for j in range(m)]


def check_point_names(point_names, m: int, what: str = "point_names") -> list[str]:
    """A list of m distinct non-empty names ("x1" ... "xm" for None)."""
    if point_names is None:
        return default_names(m)
    if isinstance(point_names, str):
        raise InputError(f"{what} must be a sequence of names, not one string")
    if isinstance(point_names, Mapping) or not isinstance(point_names, Iterable):
        raise InputError(f"{what} must be a sequence of names, got {type(point_names).__name__}")
    names = list(point_names)
    if len(names) != m:
        raise InputError(f"{what} has {len(names)} names for {m} columns")
    seen = {}
    for j, name in enumerate(names):
        if not isinstance(name, str) or not name.strip():
            raise InputError(f"point name at index {j} must be a non-empty string, got {name!r}")
        if name in seen:
            raise InputError(f"point name {name!r} appears twice (index {seen[name]} and {j})")
        seen[name] = j
    return names


def check_requestable(name, what: str | None = None) -> str:
    """`name` if the historian can be asked for a point of that name, else ValueError.

    The historian is asked for comma-joined lists of points, so a comma would
    split one name into two. `what` names the thing in the message
    (default "point name <name>").
    """
    if isinstance(name, str) and name and "," not in name:
        return name
    what = what if what is not None else f"point name {name!r}"
    raise InputError(f"{what} cannot be requested: it must be a non-empty text without commas")


def is_time_column(name) -> bool:
    """Whether a column of this name holds the sample times (any case, as
    training files write it)."""
    return isinstance(name, str) and name.lower() == TIME_COLUMN


def model_key(model_id) -> str:
    """The stored form of a model id, or InputError."""
    # The driver passes the id as a JSON integer, the command line as text:
    # both must find the same entry, so ids are kept as their decimal text.
    if isinstance(model_id, (int, np.integer)) and not isinstance(model_id, bool):
        return str(int(model_id))
    if isinstance(model_id, str) and model_id.strip() and model_id == model_id.strip():
        return model_id
    raise InputError(
        f"model id must be an integer or a non-empty text without surrounding spaces, got {model_id!r}"
    )


def version_text(version) -> str:
    """A model version as stored, or InputError."""
    if isinstance(version, str) and version.strip() and version == version.strip():
        return version
    raise InputError(f"version must be a non-empty text without surrounding spaces, got {version!r}")


def column_names(record: Mapping) -> list[str]:
    """The names of a checked record's columns, in model order."""
    m = len(record["Train_X_mean"])
    if "column_names" in record:
        return list(record["column_names"])
    names = record.get("point_names")
    return list(names) if names is not None else default_names(m)


def checked_record(record) -> dict:
    """A plain-JSON copy of a model record, or ValueError naming the key."""
    if not isinstance(record, Mapping):
        raise InputError(f"{_WHERE} must be a mapping, not {type(record).__name__}")
    for key in MODEL_KEYS:
        if key not in record:
            raise InputError(f"{_WHERE}: key {key!r} is missing")
    out = dict(record)
    mean = _vector(record["Train_X_mean"], f"{_WHERE} 'Train_X_mean'")
    m = len(mean)
    if m < 2:
        raise InputError(f"{_WHERE} 'Train_X_mean' has {m} numbers; a model needs at least 2 variables")
    out["Train_X_mean"] = mean
    for key in ("Train_X_std", "featValue"):
        out[key] = _vector(record[key], f"{_WHERE} {key!r}", length=m)
    for j, v in enumerate(out["Train_X_std"]):
        if not v > 0:
            raise InputError(f"{_WHERE} 'Train_X_std' element {j} is {v!r}; standard deviations must be positive")
    rows = record["featVec"]
    if isinstance(rows, np.ndarray):
        rows = rows.tolist()
    if isinstance(rows, (str, bytes, Mapping)) or not isinstance(rows, Iterable):
        raise InputError(f"{_WHERE} 'featVec' must be {m} rows of {m} numbers")
    rows = list(rows)
    if len(rows) != m:
        raise InputError(f"{_WHERE} 'featVec' has {len(rows)} rows, expected {m}")
    out["featVec"] = [_vector(row, f"{_WHERE} 'featVec' row {r}", length=m) for r, row in enumerate(rows)]
    out["K"] = check_K(record["K"], m, f"{_WHERE} 'K'")
    for j in range(out["K"]):
        if not out["featValue"][j] > 0:
            raise InputError(
                f"{_WHERE} 'featValue' element {j} is {out['featValue'][j]!r}; retained eigenvalues must be positive"
            )
    for key in LIMIT_KEYS:
        out[key] = _number(record[key], f"{_WHERE} {key!r}")
        if not out[key] > 0:
            raise InputError(f"{_WHERE} {key!r} is {out[key]!r}; a control limit must be positive")
    _check_layout(record, out, m)
    # A filter a scorer cannot apply is refused here, not at every window.
    from .filtering import model_filter

    model_filter(record)
    # So is an adaptive model's state that an update could not continue from.
    from .adaptive import check_record

    check_record(record)
    # The keys checked above are plain already; the rest are the reader's.
    checked = set(MODEL_KEYS) | {"lags", "point_names", "column_names"}
    return {str(k): v if k in checked else plain(v, f"{_WHERE} {k!r}") for k, v in out.items()}


def _check_layout(record: Mapping, out: dict, m: int) -> None:
    """The lags and the names of a record with m columns."""
    lags = check_lags(record.get("lags", 0), f"{_WHERE} 'lags'")
    if "lags" in record:
        out["lags"] = lags
    if m % (lags + 1):
        raise InputError(f"{_WHERE}: {m} columns cannot be {lags + 1} blocks of base points ('lags' = {lags})")
    base = m // (lags + 1)
    names = record.get("point_names")
    if names is None:
        if lags:
            raise InputError(f"{_WHERE}: a lagged model ('lags' = {lags}) needs 'point_names', the base points")
        if "column_names" in record:
            raise InputError(f"{_WHERE}: 'column_names' needs 'point_names' beside it")
        return
    out["point_names"] = check_point_names(names, base, f"{_WHERE} 'point_names'")
    expected = lag_column_names(out["point_names"], lags)
    if lags and "column_names" not in record:
        raise InputError(f"{_WHERE}: a lagged model ('lags' = {lags}) needs 'column_names'")
    if "column_names" in record:
        columns = record["column_names"]
        if isinstance(columns, (str, Mapping)) or not isinstance(columns, Iterable):
            raise InputError(f"{_WHERE} 'column_names' must be a list of {m} names")
        columns = list(columns)
        if len(columns) != m:
            raise InputError(f"{_WHERE} 'column_names' has {len(columns)} names for {m} columns")
        # The base names are distinct, so equal names are valid names.
        if columns != expected:
            j = next(j for j, (a, b) in enumerate(zip(columns, expected)) if a != b)
            raise InputError(
                f"{_WHERE} 'column_names' element {j} is {columns[j]!r}, expected {expected[j]!r} "
                f"(the lag-0 block first, then lag 1, ..., base points in order inside each block)"
            )
        out["column_names"] = columns


def describe(record: Mapping, locked: Iterable[str] = ()) -> dict:
    """Wrap a model record into a model description record.

    The description is what the demonstration driver looks up:
    ``{"algorithm": "PCA", "pointInfo": [{"name", "lock"}, ...],
    "para": {"Model_info": record}}``, one ``pointInfo`` item per model
    column in the record's order, named by ``column_names`` (lagged models),
    ``point_names``, or "x1" ... "xm" when the record has neither. `locked`
    names locked base points; each locks every lagged copy of itself. A name
    that is not a point of the model raises ValueError.
    """
    if not isinstance(record, Mapping):
        raise InputError(f"the model record must be a mapping, not {type(record).__name__}")
    if "Train_X_mean" not in record:
        raise InputError("the model record has no key 'Train_X_mean'")
    m = len(record["Train_X_mean"])
    lags = check_lags(record.get("lags", 0))
    base = record.get("point_names")
    base = check_point_names(base, m // (lags + 1)) if base is not None else default_names(m)
    columns = lag_column_names(base, lags)
    if len(columns) != m:
        raise InputError(f"the model record has {m} columns, but {len(base)} points with {lags} lags make {len(columns)}")
    if isinstance(locked, str):
        locked = [locked]
    locked = set(_known_points(locked, base))
    return {
        "algorithm": "PCA",
        "pointInfo": [{"name": name, "lock": base[j % len(base)] in locked} for j, name in enumerate(columns)],
        "para": {"Model_info": dict(record)},
    }


def _known_points(locked: Iterable[str], base: Sequence[str]) -> list[str]:
    locked = list(locked)
    unknown = [name for name in locked if name not in base]
    if unknown:
        raise InputError(f"locked point {unknown[0]!r} is not a point of the model (points: {', '.join(base)})")
    return locked


def checked_description(description) -> dict:
    """A plain-JSON copy of a description record, or ValueError naming the key."""
    if not isinstance(description, Mapping):
        raise InputError(f"description record must be a mapping, not {type(description).__name__}")
    for key in ("algorithm", "pointInfo", "para"):
        if key not in description:
            raise InputError(f"description record: key {key!r} is missing")
    if description["algorithm"] != "PCA":
        raise InputError(f"description record: 'algorithm' must be 'PCA', got {description['algorithm']!r}")
    para = description["para"]
    if not isinstance(para, Mapping) or "Model_info" not in para:
        raise InputError("description record: 'para' must be a mapping with the key 'Model_info'")
    record = checked_record(para["Model_info"])
    m = len(record["Train_X_mean"])

    points = description["pointInfo"]
    if isinstance(points, (str, Mapping)) or not isinstance(points, Iterable):
        raise InputError("description record: 'pointInfo' must be a list of {'name', 'lock'} items")
    points = list(points)
    if len(points) != m:
        raise InputError(f"description record: 'pointInfo' has {len(points)} items for a model of {m} variables")
    point_info = []
    for j, item in enumerate(points):
        where = f"description record: 'pointInfo' item {j}"
        if not isinstance(item, Mapping) or "name" not in item or "lock" not in item:
            raise InputError(f"{where} must be a mapping with the keys 'name' and 'lock'")
        if not isinstance(item["name"], str) or not item["name"]:
            raise InputError(f"{where}: 'name' must be a non-empty text, got {item['name']!r}")
        if not isinstance(item["lock"], (bool, np.bool_)):
            raise InputError(f"{where}: 'lock' must be true or false, got {item['lock']!r}")
        point_info.append({**item, "name": item["name"], "lock": bool(item["lock"])})
    if "point_names" in record and [p["name"] for p in point_info] != column_names(record):
        key = "column_names" if record.get("lags", 0) else "point_names"
        raise InputError(f"description record: the names in 'pointInfo' differ from {key!r} of 'Model_info'")
    base = m // (record.get("lags", 0) + 1)
    for j in range(base, m):
        if point_info[j]["lock"] != point_info[j % base]["lock"]:
            raise InputError(
                f"description record: 'pointInfo' item {j} ({point_info[j]['name']!r}) is "
                f"{'' if point_info[j]['lock'] else 'not '}locked, but its point "
                f"{point_info[j % base]['name']!r} is {'' if point_info[j % base]['lock'] else 'not '}locked; "
                "a lock covers every lagged copy of a point"
            )

    checked = {str(k): plain(v, f"description record {k!r}") for k, v in description.items() if k not in ("pointInfo", "para")}
    checked["pointInfo"] = [plain(item, "description record 'pointInfo'") for item in point_info]
    checked["para"] = {str(k): plain(v, f"description record 'para' {k!r}") for k, v in para.items() if k != "Model_info"}
    checked["para"]["Model_info"] = record
    return checked


def _vector(values, where: str, length: int | None = None) -> list:
    if isinstance(values, np.ndarray):
        values = values.tolist()
    if isinstance(values, (str, bytes, Mapping)) or not isinstance(values, Iterable):
        raise InputError(f"{where} must be a list of numbers, got {type(values).__name__}")
    values = list(values)
    if length is not None and len(values) != length:
        raise InputError(f"{where} has {len(values)} numbers, expected {length}")
    return [_number(v, f"{where} element {j}") for j, v in enumerate(values)]


def _number(value, where: str) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise InputError(f"{where} must be a number, got {value!r}")
    value = float(value)
    if not math.isfinite(value):
        raise InputError(f"{where} is {value!r}; it must be finite")
    return value


def plain(value, where: str):
    """`value` with NumPy scalars and arrays turned into JSON values."""
    if isinstance(value, Mapping):
        return {str(k): plain(v, f"{where} {k!r}") for k, v in value.items()}
    if isinstance(value, np.ndarray):
        return plain(value.tolist(), where)
    if isinstance(value, (list, tuple)):
        return [plain(v, where) for v in value]
    if isinstance(value, np.generic):
        return plain(value.item(), where)
    if isinstance(value, float) and not math.isfinite(value):
        raise InputError(f"{where} is {value!r}; stored numbers must be finite")
    if value is None or isinstance(value, (str, int, float)):
        return value
    raise InputError(f"{where}: a {type(value).__name__} cannot be stored as JSON")
