"""Plant time: one text form of an instant, read and written the same way by
every part of the product."""

import datetime as dt
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from quorvel_services import plant_time
from quorvel_services.backfill.jobs import parse_time
from quorvel_standins.historian_store import parse_timestamp
from quorvel_services.cli.common import time_argument
from quorvel_services.service.api import ApiError, _time_arg
from quorvel_services.service.config import ConfigError, parse_config

GOOD = "2024-06-01 00:00:00"
# Texts strptime alone would take, or that name no instant.
LOOSE = [
    "2024-6-1 0:0:0",
    "２０２４-06-01 00:00:00",  # full-width digits
    " 2024-06-01 00:00:00",
    "2024-06-01 00:00:00 ",
    "2024-06-01T00:00:00",
    "2024-06-01",
    "2024-02-30 00:00:00",
    "",
]


@pytest.mark.parametrize("text", LOOSE)
def test_only_the_exact_form_is_a_plant_time(text):
    assert plant_time.exact(text) is None
    with pytest.raises(plant_time.PlantTimeError, match="^start: "):
        plant_time.parse(text, "start")


# Each entry point of a plant time, giving the instant it read.
READERS = {
    "historian": parse_timestamp,
    "run option": lambda text: time_argument(text, "--start"),
    "backfill job": lambda text: parse_time(text, "line 2, start"),
    "service config": lambda text: parse_config(
        {"models": [{"id": 1, "period": 60, "interval": 60, "start": text}]}, base=Path(".")
    ).models[0].start,
    "results API": lambda text: plant_time.parse(_time_arg({"start": text}, "start")),
}


@pytest.mark.parametrize("reader", sorted(READERS))
def test_every_reader_takes_the_plant_form_and_refuses_the_loose_ones(reader):
    assert READERS[reader](GOOD) == dt.datetime(2024, 6, 1)
    for text in ("2024-6-1 0:0:0", "２０２４-06-01 00:00:00"):
        with pytest.raises((ValueError, ConfigError, ApiError), match="is not a time of the form|must be a time"):
            READERS[reader](text)


def test_a_browser_field_is_read_as_the_plant_form():
    assert plant_time.parse_browser("2024-06-01T08:30") == dt.datetime(2024, 6, 1, 8, 30)
    assert plant_time.parse_browser("2024-06-01 08:30:15") == dt.datetime(2024, 6, 1, 8, 30, 15)
    for text in ("2024-6-1T8:30", "２０２４-06-01T08:30", "2024-06-01T08"):
        with pytest.raises(plant_time.PlantTimeError):
            plant_time.parse_browser(text)


@pytest.mark.parametrize("when, text", [
    (dt.datetime(2024, 6, 1, 8, 30, 15), "2024-06-01 08:30:15"),
    (dt.datetime(2024, 6, 1, 8, 30, 15, 500000), "2024-06-01 08:30:15.500000"),
    (pd.Timestamp("2024-06-01 08:30:15.25"), "2024-06-01 08:30:15.250000"),
    (np.datetime64("2024-06-01T08:30:15"), "2024-06-01 08:30:15"),
    (dt.datetime(999, 1, 2, 3, 4, 5), "0999-01-02 03:04:05"),
])
def test_one_instant_has_one_text(when, text):
    assert plant_time.format(when) == text
    if "." not in text:
        assert plant_time.parse(text) == pd.Timestamp(when).to_pydatetime()


@pytest.mark.parametrize("when", [pd.NaT, dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc), "2024-01-01 00:00:00"])
def test_what_is_not_a_plant_time_is_not_written(when):
    with pytest.raises(plant_time.PlantTimeError):
        plant_time.format(when)


def test_a_column_is_read_at_once_and_its_bad_row_named():
    texts = ["2024-01-01 00:00:00", "2024-01-01 00:01:00"]
    assert list(plant_time.parse_column(texts)) == [pd.Timestamp(t) for t in texts]
    for bad, message in (("2024-1-1 0:2:0", "row 2: '2024-1-1 0:2:0'"), ("2024-02-30 00:00:00", "row 2: "),
                         (5, "row 2: 5 ")):
        with pytest.raises(plant_time.PlantTimeError, match=message):
            plant_time.parse_column(texts + [bad])
