"""Plant time: the one text form of an instant on the plant's clock.

Plant times are naive: the historian's clock, with no time zone. Their text
is "YYYY-MM-DD HH:MM:SS", zero-padded, in ASCII digits, and a fraction of a
second, where an instant has one, as six digits after a point. Only that
form is read: ``datetime.strptime`` alone would also take "2024-6-1 0:0:0",
surrounding blanks and other scripts' digits ("２０２４"), and two texts of
one instant would then meet in files, keys and stores.

Every command, the service, the backfill and the stand-in historian parse
and format plant times here.
"""

from __future__ import annotations

import datetime as _dt
import re
from typing import Optional

import numpy as np
import pandas as pd

from quorvel_services.errors import InputError

__all__ = [
    "FORMAT", "FORM_TEXT", "PlantTimeError", "exact", "format", "format_column", "micros_column", "parse", "parse_browser",
    "parse_column", "to_datetime",
]

FORMAT = "%Y-%m-%d %H:%M:%S"
# The years 1 to 9999 as microseconds since 1970, the range of format's texts.
_FIRST_MICROS = int(np.datetime64("0001-01-01T00:00:00", "us").astype(np.int64))
_LAST_MICROS = int(np.datetime64("9999-12-31T23:59:59.999999", "us").astype(np.int64))
#: How messages name the form.
FORM_TEXT = "YYYY-MM-DD HH:MM:SS"

_EXACT = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")
# What a browser's date and time fields send: a "T" for the blank, and the
# seconds left out when they are zero.
_BROWSER = re.compile(r"([0-9]{4}-[0-9]{2}-[0-9]{2})[ T]([0-9]{2}:[0-9]{2})(:[0-9]{2})?")


class PlantTimeError(InputError):
    """A text or value that is not a plant time."""


def exact(text: object) -> Optional[_dt.datetime]:
    """The instant of a text written exactly in the plant form, else None
    (also for a form that is right but a date that does not exist)."""
    if not isinstance(text, str) or not _EXACT.fullmatch(text):
        return None
    try:
        return _dt.datetime.strptime(text, FORMAT)
    except ValueError:
        return None


def parse(text: object, what: Optional[str] = None) -> _dt.datetime:
    """The instant of a plant-form text; PlantTimeError naming `what` otherwise."""
    when = exact(text)
    if when is not None:
        return when
    where = f"{what}: " if what else ""
    if isinstance(text, str) and _EXACT.fullmatch(text):
        raise PlantTimeError(f"{where}{text!r} is not a valid date and time")
    raise PlantTimeError(f"{where}{text!r} is not a time of the form {FORM_TEXT}")


def parse_browser(text: str, what: Optional[str] = None) -> _dt.datetime:
    """The plant form, or what a browser's date and time field sends
    ("YYYY-MM-DDTHH:MM[:SS]"), zero-padded and in ASCII digits either way."""
    match = _BROWSER.fullmatch(text) if isinstance(text, str) else None
    if match is None:
        return parse(text, what)
    return parse(f"{match[1]} {match[2]}{match[3] or ':00'}", what)


def parse_column(values) -> pd.DatetimeIndex:
    """A column of plant-form texts, read at once; PlantTimeError naming the
    first row (counted from 0) that is not one."""
    texts = pd.Series(values, dtype=object)
    # A non-text cell matches nothing; regex and strptime then agree on the rest.
    matches = texts.map(lambda v: isinstance(v, str)) & texts.astype(str).str.fullmatch(_EXACT.pattern)
    if not matches.all():
        row = int((~matches.to_numpy()).argmax())
        raise PlantTimeError(f"row {row}: {texts.iloc[row]!r} is not a time of the form {FORM_TEXT}")
    try:
        return pd.DatetimeIndex(pd.to_datetime(texts, format=FORMAT))
    except ValueError:
        for row, text in enumerate(texts):
            parse(text, f"row {row}")  # names the first date that does not exist
        raise


def to_datetime(value: object, what: str, *, whole_seconds: bool = False) -> _dt.datetime:
    """A plant time from its text or from a naive datetime (a TOML or pandas one)."""
    if isinstance(value, pd.Timestamp):
        value = value.to_pydatetime()
    if isinstance(value, _dt.datetime):
        if value.tzinfo is not None:
            raise PlantTimeError(f"{what}: {value!r} has a time zone; plant times are the plant clock's local times")
        when = value
    elif isinstance(value, str):
        when = parse(value, what)
    else:
        raise PlantTimeError(f"{what} must be a time of the form {FORM_TEXT}, got {value!r}")
    if whole_seconds and when.microsecond:
        raise PlantTimeError(f"{what}: {value!r} has a fraction of a second; these times are whole seconds")
    return when


def format(when: object) -> str:  # noqa: A001 - the module's verb, read as plant_time.format
    """The plant-form text of a datetime, a pandas Timestamp or a NumPy datetime64."""
    if isinstance(when, np.datetime64):
        when = pd.Timestamp(when)
    if when is pd.NaT:
        raise PlantTimeError("a time is missing (NaT)")
    if isinstance(when, pd.Timestamp):
        when = when.to_pydatetime(warn=False)
    if not isinstance(when, _dt.datetime):
        raise PlantTimeError(f"{when!r} is not a time")
    if when.tzinfo is not None:
        raise PlantTimeError(f"{when!r} has a time zone; plant times are the plant clock's local times")
    # isoformat, unlike strftime, pads years before 1000 to four digits
    text = when.replace(microsecond=0).isoformat(sep=" ")
    return f"{text}.{when.microsecond:06d}" if when.microsecond else text


_DIGITS = np.frombuffer(b"0123456789", dtype=np.uint8)


def micros_column(times) -> np.ndarray:
    """A column of plant times (a DatetimeIndex or datetime64 values) as
    int64 microseconds since 1970-01-01 00:00 of the plant clock, the
    form a store keys its rows by; checked as :func:`format_column` checks."""
    index = pd.DatetimeIndex(times)
    if index.tz is not None:
        raise PlantTimeError(f"{index[0]!r} has a time zone; plant times are the plant clock's local times")
    if index.hasnans:
        raise PlantTimeError("a time is missing (NaT)")
    if len(index) == 0:
        return np.zeros(0, dtype=np.int64)
    micros = index.as_unit("us").asi8
    low, high = int(micros.min()), int(micros.max())
    if low < _FIRST_MICROS or high > _LAST_MICROS:
        raise PlantTimeError(f"{index.min()!r} .. {index.max()!r} reaches past the years 1 to 9999")
    return micros


def format_column(times) -> list:
    """The plant-form texts of a column of times (a DatetimeIndex or
    datetime64 values), each as :func:`format` writes it, made with NumPy
    instead of one datetime per value."""
    micros = micros_column(times)
    if len(micros) == 0:
        return []
    days, in_day = np.divmod(micros, 86_400_000_000)
    first = int(days.min())
    dates = np.arange(first, int(days.max()) + 1).astype("datetime64[D]")
    seconds, fraction = np.divmod(in_day, 1_000_000)
    # "YYYY-MM-DD HH:MM:SS.ffffff", the fraction's bytes zero (dropped) where there is none
    layout = np.zeros((len(micros), 27), dtype=np.uint8)
    layout[:, :10] = dates.astype("S10").view(np.uint8).reshape(-1, 10)[days - first]
    layout[:, 10] = ord(" ")
    for at, value in ((11, seconds // 3600), (14, seconds // 60 % 60), (17, seconds % 60)):
        layout[:, at] = _DIGITS[value // 10]
        layout[:, at + 1] = _DIGITS[value % 10]
    layout[:, 13] = layout[:, 16] = ord(":")
    has = fraction != 0
    if has.any():
        part = layout[has]
        part[:, 19] = ord(".")
        rest = fraction[has]
        for at in range(25, 19, -1):
            rest, digit = np.divmod(rest, 10)
            part[:, at] = _DIGITS[digit]
        layout[has] = part
    layout[:, 26] = ord("\n")
    flat = layout.reshape(-1)
    return flat[flat != 0].tobytes().decode("ascii").split("\n")[:-1]
