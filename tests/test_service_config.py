"""The service configuration: a full file, its defaults, and a wrong value of
each kind refused with a message that names the key."""

import textwrap
from datetime import datetime

import pytest

from quorvel_services.service.config import AlarmRule, ConfigError, load_config

FULL = """
[service]
host = "127.0.0.5"
port = 8800
max_catchup = 3600
refresh = 3
token_sha256 = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"
allowed_hosts = ["Quorvel.plant.example"]

[historian]
host = "historian.plant.example"
timeout = 2.5

[stores]
models = "m/models.sqlite"
results = "/var/lib/quorvel/results.sqlite"

[[models]]
id = 4356
version = "v-1"
period = 300
interval = 60
window = 1800
start = 2020-06-11 08:43:34
delay = 30
alarm = { above = 2, of = 4, clear = 6 }

[[models]]
id = "unit-7"
period = 60
interval = 10
"""


def write(tmp_path, text):
    path = tmp_path / "service.toml"
    path.write_text(textwrap.dedent(text), encoding="utf-8")
    return path


def test_a_full_configuration_and_the_defaults(tmp_path):
    cfg = load_config(write(tmp_path, FULL))
    assert (cfg.host, cfg.port, cfg.max_catchup_s, cfg.refresh_s) == ("127.0.0.5", 8800, 3600, 3)
    assert cfg.token_hash == "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"
    assert "9f86" not in repr(cfg) and cfg.allowed_hosts == ("quorvel.plant.example",)
    assert (cfg.historian_host, cfg.historian_timeout_s) == ("historian.plant.example", 2.5)
    assert cfg.models_store == tmp_path / "m" / "models.sqlite"
    first, second = cfg.models
    assert (first.model_id, first.version, first.window_samples, first.delay_s) == ("4356", "v-1", 30, 30)
    assert first.start == datetime(2020, 6, 11, 8, 43, 34) and first.alarm == AlarmRule(2, 4, 6)
    # a model without version, window, start and rule: newest version, one period, 3 of 5
    assert (second.model_id, second.version, second.window_s, second.start) == ("unit-7", None, 60, None)
    assert second.alarm == AlarmRule(3, 5, 5)
    minimal = load_config(write(tmp_path, "[[models]]\nid = 1\nperiod = 60\ninterval = 60\n"))
    assert (minimal.host, minimal.port, minimal.token_hash, minimal.results_store) == ("127.0.0.1", 8700, None, None)


MODEL = "[[models]]\nid = 1\nperiod = 60\ninterval = 60\n"


@pytest.mark.parametrize(
    "text, words",
    [
        ("", "[[models]] must list at least one model"),
        ("[service]\nprot = 1\n" + MODEL, "service.prot is not a setting"),
        ("[service]\nport = 70000\n" + MODEL, "service.port must be a whole number from 0 to 65535"),
        ("[service]\nmax_catchup = -1\n" + MODEL, "service.max_catchup must be a whole number"),
        ("[service]\nmax_clock_step = 0\n" + MODEL, "service.max_clock_step must be a whole number of at least 1"),
        ("[historian]\ntimeout = 0\n" + MODEL, "historian.timeout must be a positive number"),
        ("[[models]]\nperiod = 60\ninterval = 60\n", "models[0].id must be a model id"),
        ("[[models]]\nid = 1\ninterval = 60\n", "models[0].period is required"),
        ("[[models]]\nid = 1\nperiod = 60\ninterval = 60\nwindow = 30\n", "models[0].window (30 s) is shorter"),
        (MODEL + "start = \"yesterday\"\n", "models[0].start must be a time"),
        (MODEL + "alarm = { above = 6, of = 5 }\n", "models[0].alarm asks for 6 of the last 5"),
        (MODEL + "alarm = { above = 0 }\n", "models[0].alarm.above must be a whole number of at least 1"),
        (MODEL + MODEL, "models[1].id '1' is configured twice"),
        ("[service]\nhost = 5\n" + MODEL, "service.host must be a non-empty text"),
        ("[service]\nallowed_hosts = \"a.example\"\n" + MODEL, "service.allowed_hosts must be a list"),
        ("this is = not toml", "is not valid TOML"),
    ],
)
def test_a_wrong_setting_is_named(tmp_path, text, words):
    with pytest.raises(ConfigError) as caught:
        load_config(write(tmp_path, text))
    assert words in str(caught.value)


def test_a_token_in_clear_is_refused_without_being_repeated(tmp_path):
    with pytest.raises(ConfigError) as caught:
        load_config(write(tmp_path, '[service]\ntoken_sha256 = "hunter2-the-real-token"\n' + MODEL))
    assert "64 hexadecimal digits" in str(caught.value) and "hunter2" not in str(caught.value)


def test_a_missing_file_is_named(tmp_path):
    with pytest.raises(ConfigError, match="cannot read the configuration .*nowhere.toml"):
        load_config(tmp_path / "nowhere.toml")
