"""get_model_by_ID: the stored model configuration, read through MSSQL from
a real SQLite database behind the pymssql stand-in of test_mssql_helper."""

import json

import pytest

import quorvel
from helpers import OperationalError, SqlitePymssql, make_database, module_entries, rows_in

HOST, USER, PASSWORD = "sql.plant.local", "monitor", "pa'ss;word-7"
QUERY = "SELECT Model_info FROM [alert].[dbo].[Model_CFG] WHERE model_id = %s"
SETTINGS = {"QUORVEL_MSSQL_HOST": HOST, "QUORVEL_MSSQL_USER": USER, "QUORVEL_MSSQL_PASSWORD": PASSWORD}

STORED = [
    (1, '{"Train_X_mean": [1.5, 2], "K": 2, "名称": "反应器"}'),
    (2, "[1, 2, 3]"),
    (3, '"just text"'),
    (4, "12.5"),
    (5, '{"first": true}'),
    (5, '{"second": true}'),
    (6, None),
    (7, "{not json"),
    ("7", '{"text": "id"}'),
]


@pytest.fixture
def alert_db(tmp_path):
    return make_database(tmp_path / "alert.db", [("INSERT INTO Model_CFG VALUES (?, ?)", row) for row in STORED])


@pytest.fixture
def fake(monkeypatch, alert_db):
    monkeypatch.delenv("QUORVEL_CONFIG", raising=False)
    for name, value in SETTINGS.items():
        monkeypatch.setenv(name, value)
    module = SqlitePymssql({"alert": alert_db})
    monkeypatch.setattr(quorvel, "pymssql", module)
    return module


@pytest.mark.parametrize("model_id, expected", [
    (1, {"Train_X_mean": [1.5, 2], "K": 2, "名称": "反应器"}),
    (2, [1, 2, 3]),
    (3, "just text"),
    (4, 12.5),
    (5, {"first": True}),  # the first row delivered decides
    ("7", {"text": "id"}),  # the id is bound as given: text stays text
])
def test_returns_the_decoded_first_row(fake, model_id, expected):
    assert quorvel.get_model_by_ID(model_id) == expected
    assert fake.log == [("connect", 0), ("cursor", 0), ("execute", 0, QUERY, ((model_id,),)), ("fetchall", 0),
                        ("close", 0)]
    assert type(fake.log[2][3][0][0]) is type(model_id)


def test_connects_to_alert_with_the_settings(fake):
    quorvel.get_model_by_ID(1)
    assert fake.connects == [((), [("host", HOST), ("user", USER), ("password", PASSWORD), ("database", "alert"),
                                   ("charset", "utf8")])]


def test_settings_are_read_at_each_call(fake, monkeypatch):
    quorvel.get_model_by_ID(1)
    monkeypatch.setenv("QUORVEL_MSSQL_HOST", "standby.plant.local")
    quorvel.get_model_by_ID(1)
    assert [dict(kw)["host"] for _, kw in fake.connects] == [HOST, "standby.plant.local"]


@pytest.mark.parametrize("hostile", [
    "1' OR '1'='1",
    "1; DELETE FROM Model_CFG; --",
    "1 --",
    "'; DROP TABLE Model_CFG; --",
    '1" OR "1"="1',
])
def test_a_hostile_id_is_compared_as_data(fake, alert_db, hostile):
    with pytest.raises(IndexError) as excinfo:
        quorvel.get_model_by_ID(hostile)
    assert module_entries(excinfo) == [("quorvel.get_model_by_ID", 93)]
    assert fake.log[2] == ("execute", 0, QUERY, ((hostile,),))
    assert rows_in(alert_db) == STORED


# id, error, entries of the module (outermost first)
FAILURES = [
    (99, IndexError, [("quorvel.get_model_by_ID", 93)]),  # no row
    (6, TypeError, [("quorvel.get_model_by_ID", 93)]),  # NULL Model_info
    (7, json.JSONDecodeError, [("quorvel.get_model_by_ID", 93)]),  # not JSON
]


@pytest.mark.parametrize("model_id, error, entries", FAILURES)
def test_decoding_failures_come_after_the_connection_closed(fake, model_id, error, entries):
    with pytest.raises(error) as excinfo:
        quorvel.get_model_by_ID(model_id)
    assert module_entries(excinfo) == entries
    assert fake.log[-1] == ("close", 0) and fake.connections[0].closed


def test_a_failed_login_reports_through_the_helper(fake):
    fake.fail.add("connect")
    with pytest.raises(OperationalError, match="login failed") as excinfo:
        quorvel.get_model_by_ID(1)
    assert module_entries(excinfo) == [("quorvel.get_model_by_ID", 91), ("quorvel.MSSQL.ExecQuery", 65),
                                        ("quorvel.MSSQL.__GetConnect", 53)]
    assert PASSWORD not in str(excinfo.value)


def test_a_failing_query_closes_its_connection(fake):
    fake.fail.add("execute")
    with pytest.raises(OperationalError) as excinfo:
        quorvel.get_model_by_ID(1)
    assert module_entries(excinfo) == [("quorvel.get_model_by_ID", 91), ("quorvel.MSSQL.ExecQuery", 66)]
    assert fake.connections[0].closed


@pytest.mark.parametrize("missing", sorted(SETTINGS))
def test_a_missing_setting_is_named_and_the_password_never_shown(fake, monkeypatch, missing):
    monkeypatch.delenv(missing)
    with pytest.raises(RuntimeError) as excinfo:
        quorvel.get_model_by_ID(1)
    message = str(excinfo.value)
    assert missing in message
    assert PASSWORD not in message and PASSWORD not in repr(excinfo.value)
    assert module_entries(excinfo) == [("quorvel.get_model_by_ID", 90)]
    assert fake.connects == []


def test_the_helper_class_is_looked_up_at_each_call(fake, monkeypatch):
    built = []

    class Recording(quorvel.MSSQL):
        def __init__(self, *args, **kwargs):
            built.append((args, list(kwargs)))
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(quorvel, "MSSQL", Recording)
    assert quorvel.get_model_by_ID(2) == [1, 2, 3]
    assert built == [((), ["host", "user", "pwd", "database"])]

    monkeypatch.delattr(quorvel, "MSSQL")
    with pytest.raises(NameError, match="name 'MSSQL' is not defined") as excinfo:
        quorvel.get_model_by_ID(1)
    assert module_entries(excinfo) == [("quorvel.get_model_by_ID", 90)]
