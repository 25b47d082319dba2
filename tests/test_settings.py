"""Settings: the environment first, then the TOML file named by
QUORVEL_CONFIG, read at each call; messages never carry a value."""

import importlib
import os
import sys

import pytest

import quorvel
from helpers import SqlitePymssql, make_database

NAMES = ("QUORVEL_MSSQL_HOST", "QUORVEL_MSSQL_USER", "QUORVEL_MSSQL_PASSWORD", "QUORVEL_CONFIG",
         "QUORVEL_HISTORIAN_HOST", "QUORVEL_HISTORIAN_TIMEOUT")
SECRET = "s3cr'et;pw"


@pytest.fixture
def fake(monkeypatch, tmp_path):
    for name in NAMES:
        monkeypatch.delenv(name, raising=False)
    db = make_database(tmp_path / "alert.db", [("INSERT INTO Model_CFG VALUES (?, ?)", (1, '{"K": 3}'))])
    module = SqlitePymssql({"alert": db})
    monkeypatch.setattr(quorvel, "pymssql", module)
    return module


def write_config(tmp_path, monkeypatch, text):
    path = tmp_path / "quorvel.toml"
    path.write_text(text, encoding="utf-8")
    monkeypatch.setenv("QUORVEL_CONFIG", str(path))
    return path


def test_file_supplies_settings_and_the_environment_wins(fake, tmp_path, monkeypatch):
    write_config(tmp_path, monkeypatch, f'QUORVEL_MSSQL_HOST = "filehost"\nQUORVEL_MSSQL_USER = "fileuser"\n'
                                        f'QUORVEL_MSSQL_PASSWORD = "{SECRET}"\n')
    assert quorvel.get_model_by_ID(1) == {"K": 3}
    monkeypatch.setenv("QUORVEL_MSSQL_HOST", "envhost")
    quorvel.get_model_by_ID(1)
    hosts = [dict(kwargs)["host"] for _, kwargs in fake.connects]
    assert hosts == ["filehost", "envhost"]
    assert dict(fake.connects[0][1])["password"] == SECRET


@pytest.mark.parametrize("content, expected", [
    ('QUORVEL_MSSQL_HOST = "h"\nQUORVEL_MSSQL_USER = "u"\n', "QUORVEL_MSSQL_PASSWORD"),
    (f'QUORVEL_MSSQL_HOST = "h"\nQUORVEL_MSSQL_PASSWORD = "{SECRET}"\n', "QUORVEL_MSSQL_USER"),
    (f'QUORVEL_MSSQL_PASSWORD = "{SECRET}"\nthis is not toml = = \n', "cannot read the settings file"),
    (f'QUORVEL_MSSQL_HOST = "h"\nQUORVEL_MSSQL_USER = "u"\nQUORVEL_MSSQL_PASSWORD = ["{SECRET}"]\n',
     "must be a string"),
])
def test_setting_errors_name_the_setting_not_the_value(fake, tmp_path, monkeypatch, content, expected):
    write_config(tmp_path, monkeypatch, content)
    with pytest.raises(RuntimeError) as excinfo:
        quorvel.get_model_by_ID(1)
    assert expected in str(excinfo.value) and SECRET not in str(excinfo.value)
    assert fake.connects == []


def test_missing_file_is_named(fake, tmp_path, monkeypatch):
    monkeypatch.setenv("QUORVEL_CONFIG", str(tmp_path / "absent.toml"))
    with pytest.raises(RuntimeError, match="absent.toml"):
        quorvel.get_model_by_ID(1)


def test_the_file_is_parsed_again_only_when_it_changes(fake, tmp_path, monkeypatch):
    toml = importlib.import_module("tomllib" if sys.version_info >= (3, 11) else "tomli")
    parsed = []
    real_load = toml.load
    monkeypatch.setattr(toml, "load", lambda file: parsed.append(file.name) or real_load(file))
    settings = 'QUORVEL_MSSQL_HOST = "{}"\nQUORVEL_MSSQL_USER = "u"\nQUORVEL_MSSQL_PASSWORD = "p"\n'
    path = write_config(tmp_path, monkeypatch, settings.format("host-a"))
    for _ in range(3):
        quorvel.get_model_by_ID(1)  # three settings a call
    assert len(parsed) == 1
    path.write_text(settings.format("host-bb"), encoding="utf-8")  # another size
    quorvel.get_model_by_ID(1)
    path.write_text(settings.format("host-cc"), encoding="utf-8")  # the same size, a later time
    later = path.stat().st_mtime_ns + 10**9
    os.utime(path, ns=(later, later))
    quorvel.get_model_by_ID(1)
    assert len(parsed) == 3
    assert [dict(kwargs)["host"] for _, kwargs in fake.connects] == ["host-a"] * 3 + ["host-bb", "host-cc"]


# The module's own lookup and the product's (morvain.settings) read one rule:
# each case is (environment value or None, file text or None), and both
# lookups must give the same value or both refuse.
LOOKUP_CASES = [
    ("envhost", 'QUORVEL_MSSQL_HOST = "filehost"\n'),
    (None, 'QUORVEL_MSSQL_HOST = "filehost"\n'),
    ("", 'QUORVEL_MSSQL_HOST = "filehost"\n'),
    (None, "QUORVEL_MSSQL_HOST = 5\n"),
    (None, "QUORVEL_MSSQL_HOST = 1.5\n"),
    (None, "QUORVEL_MSSQL_HOST = true\n"),
    (None, 'QUORVEL_MSSQL_HOST = ""\n'),
    ("envhost", None),
    (None, 'QUORVEL_MSSQL_HOST = ["a"]\n'),
    (None, "QUORVEL_MSSQL_HOST = = \n"),
    ("envhost", "QUORVEL_MSSQL_HOST = = \n"),
]


@pytest.mark.parametrize("env, content", LOOKUP_CASES)
def test_the_module_and_the_product_read_settings_alike(fake, tmp_path, monkeypatch, env, content):
    import morvain.settings

    monkeypatch.setenv("QUORVEL_MSSQL_USER", "u")
    monkeypatch.setenv("QUORVEL_MSSQL_PASSWORD", SECRET)
    if env is not None:
        monkeypatch.setenv("QUORVEL_MSSQL_HOST", env)
    if content is not None:
        write_config(tmp_path, monkeypatch, content)
    try:
        quorvel.get_model_by_ID(1)
        module = dict(fake.connects[-1][1])["host"]
    except RuntimeError:
        module = "refused"
    try:
        product = morvain.settings.setting("QUORVEL_MSSQL_HOST")
    except morvain.SettingsError:
        product = "refused"
    assert module == product
