"""The SQL Server helper MSSQL, run against real SQLite databases.

`SqlitePymssql` stands in for the pymssql module: it is injected as the
module global `quorvel.pymssql`, opens a real SQLite file per database name
and records every connect (with its keywords in order), statement, bound
parameter, commit and close. Only the stand-in translates pymssql's `%s`
placeholders to `?` and a three-part table name to a plain SQLite table.

With QUORVEL_TEST_MSSQL_HOST, _USER and _PASSWORD set, one more test runs
the helper against that SQL Server through the real pymssql.
"""

import os
import sqlite3
import sys

import pytest

import quorvel
from helpers import OperationalError, ProgrammingError, SqlitePymssql, make_database, module_entries, rows_in


@pytest.fixture
def databases(tmp_path):
    return {
        "alert": make_database(tmp_path / "alert.db", [
            ("INSERT INTO Model_CFG VALUES (?, ?)", (7, '{"K": 2}')),
            ("INSERT INTO Model_CFG VALUES (?, ?)", (8, '{"K": 3}')),
            ("INSERT INTO Model_CFG VALUES (?, ?)", ("o'k; --", '"text id"')),
        ]),
        "spare": make_database(tmp_path / "spare.db", [("INSERT INTO Model_CFG VALUES (?, ?)", (1, "[]"))]),
    }


@pytest.fixture
def fake(monkeypatch, databases):
    module = SqlitePymssql(databases)
    monkeypatch.setattr(quorvel, "pymssql", module)
    return module


@pytest.fixture
def ms(fake):
    return quorvel.MSSQL("db.plant.local", "reader", "s3cret", "alert")


# -- settings and the connection request -------------------------------------


def test_settings_are_stored_unchanged_and_nothing_connects(fake):
    host, user, pwd = object(), ("a", "tuple"), b"bytes"
    helper = quorvel.MSSQL(host, user, pwd, database="alert")
    assert (helper.host, helper.user, helper.pwd, helper.db) == (host, user, pwd, "alert")
    assert helper.host is host and helper.user is user and helper.pwd is pwd
    assert not hasattr(helper, "conn")
    assert fake.connects == []


def test_each_statement_connects_with_exactly_the_five_keywords(ms, fake):
    ms.ExecQuery("SELECT 1")
    ms.ExecNonQuery("SELECT 1")
    expected = ((), [("host", "db.plant.local"), ("user", "reader"), ("password", "s3cret"), ("database", "alert"),
                     ("charset", "utf8")])
    assert fake.connects == [expected, expected]


def test_settings_are_read_at_each_connection(ms, fake):
    assert ms.ExecQuery("SELECT model_id FROM [alert].[dbo].[Model_CFG] WHERE model_id = 7") == [(7,)]
    ms.db, ms.host = "spare", "other.host"
    assert ms.ExecQuery("SELECT model_id FROM [alert].[dbo].[Model_CFG]") == [(1,)]
    assert [dict(kw)["database"] for _, kw in fake.connects] == ["alert", "spare"]
    assert dict(fake.connects[1][1])["host"] == "other.host"


# -- ExecQuery ----------------------------------------------------------------


@pytest.mark.parametrize("call, passed", [
    (lambda ms, sql: ms.ExecQuery(sql), ()),
    (lambda ms, sql: ms.ExecQuery(sql, None), ()),
    (lambda ms, sql: ms.ExecQuery(sql=sql, params=None), ()),
])
def test_exec_query_without_params_hands_the_text_alone(ms, fake, call, passed):
    sql = "SELECT model_id, Model_info FROM [alert].[dbo].[Model_CFG] ORDER BY rowid"
    rows = call(ms, sql)
    assert rows == [(7, '{"K": 2}'), (8, '{"K": 3}'), ("o'k; --", '"text id"')]
    assert fake.log == [("connect", 0), ("cursor", 0), ("execute", 0, sql, passed), ("fetchall", 0), ("close", 0)]


@pytest.mark.parametrize("value, expected", [
    (8, [('{"K": 3}',)]),
    ("o'k; --", [('"text id"',)]),
    ("7' OR '1'='1", []),
    ("7; DELETE FROM Model_CFG; --", []),
    (99, []),
])
def test_exec_query_binds_params_and_compares_them_as_data(ms, fake, databases, value, expected):
    sql = "SELECT Model_info FROM [alert].[dbo].[Model_CFG] WHERE model_id = %s"
    assert ms.ExecQuery(sql, (value,)) == expected
    assert fake.log[2] == ("execute", 0, sql, ((value,),))
    assert fake.log[-1] == ("close", 0) and fake.connections[0].closed
    assert len(rows_in(databases["alert"])) == 3


def test_exec_query_never_commits(ms, fake, databases):
    assert ms.ExecQuery("INSERT INTO [alert].[dbo].[Model_CFG] VALUES (%s, %s)", (9, "{}")) == []
    assert "commit" not in [event[0] for event in fake.log]
    assert len(rows_in(databases["alert"])) == 3


# -- ExecNonQuery -------------------------------------------------------------


def test_exec_non_query_commits_then_closes(ms, fake, databases):
    sql = "DELETE FROM [alert].[dbo].[Model_CFG] WHERE model_id = 8"
    assert ms.ExecNonQuery(sql) is None
    assert fake.log == [("connect", 0), ("cursor", 0), ("execute", 0, sql, ()), ("commit", 0), ("close", 0)]
    assert [row[0] for row in rows_in(databases["alert"])] == [7, "o'k; --"]
    assert ms.conn is fake.connections[0] and ms.conn.closed


def test_every_statement_has_a_connection_of_its_own(ms, fake):
    ms.ExecNonQuery("SELECT 1")
    ms.ExecQuery("SELECT 1")
    assert len(fake.connections) == 2 and all(c.closed for c in fake.connections)
    assert ms.conn is fake.connections[1]


# -- failures -----------------------------------------------------------------

QUERY = "SELECT Model_info FROM [alert].[dbo].[Model_CFG]"


@pytest.mark.parametrize("method, outer", [("ExecQuery", 65), ("ExecNonQuery", 83)])
@pytest.mark.parametrize("db", ["", None, 0])
def test_no_database_refuses_before_connecting(fake, method, outer, db):
    helper = quorvel.MSSQL("", "", "", db)
    with pytest.raises(NameError) as excinfo:
        getattr(helper, method)(QUERY)
    assert excinfo.value.args == ("没有设置数据库信息",)
    assert module_entries(excinfo) == [(f"quorvel.MSSQL.{method}", outer), ("quorvel.MSSQL.__GetConnect", 52)]
    assert fake.connects == [] and not hasattr(helper, "conn")


def test_empty_host_login_and_password_still_attempt_the_connection(fake):
    with pytest.raises(OperationalError, match="database does not exist"):
        quorvel.MSSQL("", "", "", "missing").ExecQuery(QUERY)
    assert fake.connects == [((), [("host", ""), ("user", ""), ("password", ""), ("database", "missing"),
                                   ("charset", "utf8")])]


# step made to fail, method, statement, error, message, the module's entries
# (outermost first), and the connection afterwards: "absent", "closed", or
# "open" when closing it is what failed
GET = "__GetConnect"
FAILURES = [
    ("connect", "ExecQuery", QUERY, OperationalError, "login failed", [("ExecQuery", 65), (GET, 53)], "absent"),
    ("cursor", "ExecQuery", QUERY, OperationalError, "cursor failed", [("ExecQuery", 65), (GET, 54)], "closed"),
    ("false_cursor", "ExecQuery", QUERY, NameError, "连接数据库失败", [("ExecQuery", 65), (GET, 56)], "closed"),
    ("false_cursor", "ExecNonQuery", QUERY, NameError, "连接数据库失败", [("ExecNonQuery", 83), (GET, 56)], "closed"),
    (None, "ExecQuery", "SELECT nope FROM nowhere", ProgrammingError, "no such table", [("ExecQuery", 66)], "closed"),
    (None, "ExecNonQuery", "DROP TABLE nowhere", ProgrammingError, "no such table", [("ExecNonQuery", 84)], "closed"),
    ("execute", "ExecQuery", QUERY, OperationalError, "execute failed", [("ExecQuery", 66)], "closed"),
    ("fetchall", "ExecQuery", QUERY, OperationalError, "fetchall failed", [("ExecQuery", 67)], "closed"),
    ("commit", "ExecNonQuery", QUERY, OperationalError, "commit failed", [("ExecNonQuery", 85)], "closed"),
    ("close", "ExecQuery", QUERY, OperationalError, "close failed", [("ExecQuery", 70)], "open"),
    ("close", "ExecNonQuery", QUERY, OperationalError, "close failed", [("ExecNonQuery", 86)], "open"),
]


@pytest.mark.parametrize("step, method, sql, error, message, entries, state", FAILURES)
def test_failures_report_their_line_and_close_the_connection(ms, fake, step, method, sql, error, message, entries,
                                                             state):
    if step == "false_cursor":
        fake.false_cursor = True
    elif step is not None:
        fake.fail.add(step)
    with pytest.raises(error, match=message) as excinfo:
        getattr(ms, method)(sql)
    assert type(excinfo.value) is error
    assert module_entries(excinfo) == [(f"quorvel.MSSQL.{name}", line) for name, line in entries]
    if state == "absent":
        assert not hasattr(ms, "conn") and fake.connections == []
    else:
        # the failing call's own connection stays in `conn`, closed at once
        assert ms.conn is fake.connections[0] and len(fake.connections) == 1
        assert ms.conn.closed == (state == "closed")
        assert fake.log.count(("close", 0)) == 1


@pytest.mark.parametrize("missing, line", [("db", 51), ("host", 53), ("user", 53), ("pwd", 53)])
def test_missing_setting_attribute_is_the_hosts_attribute_error(ms, fake, missing, line):
    delattr(ms, missing)
    with pytest.raises(AttributeError, match=missing) as excinfo:
        ms.ExecQuery(QUERY)
    assert module_entries(excinfo) == [("quorvel.MSSQL.ExecQuery", 65), ("quorvel.MSSQL.__GetConnect", line)]
    assert fake.connects == []


def test_repeated_failures_leave_no_connection_open(ms, fake):
    for _ in range(5):
        with pytest.raises(ProgrammingError):
            ms.ExecQuery("SELECT nope FROM nowhere")
    assert len(fake.connections) == 5 and all(c.closed for c in fake.connections)


def test_a_failing_close_after_a_failure_keeps_the_first_error(ms, fake, monkeypatch):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    fake.fail.update({"execute", "close"})
    with pytest.raises(OperationalError, match="execute failed") as excinfo:
        ms.ExecQuery(QUERY)
    assert module_entries(excinfo) == [("quorvel.MSSQL.ExecQuery", 66)]
    assert [str(u.exc_value) for u in unraisable] == ["close failed"]


def test_pymssql_is_looked_up_at_each_connection(ms, fake, monkeypatch):
    monkeypatch.delattr(quorvel, "pymssql")
    with pytest.raises(NameError, match="name 'pymssql' is not defined") as excinfo:
        ms.ExecQuery(QUERY)
    assert module_entries(excinfo) == [("quorvel.MSSQL.ExecQuery", 65), ("quorvel.MSSQL.__GetConnect", 53)]


# -- a real SQL Server, when one is configured --------------------------------

REAL_SERVER = [os.environ.get(f"QUORVEL_TEST_MSSQL_{key}") for key in ("HOST", "USER", "PASSWORD")]


@pytest.mark.skipif(not all(REAL_SERVER), reason="no SQL Server configured (QUORVEL_TEST_MSSQL_HOST/USER/PASSWORD)")
def test_against_a_real_sql_server():
    import pymssql

    assert quorvel.pymssql is pymssql
    host, user, password = REAL_SERVER
    helper = quorvel.MSSQL(host, user, password, os.environ.get("QUORVEL_TEST_MSSQL_DATABASE", "master"))
    hostile = "x'; DROP TABLE t; --"
    assert helper.ExecQuery("SELECT %s, %d", (hostile, 5)) == [(hostile, 5)]
    assert helper.ExecNonQuery("DECLARE @unused int") is None
    with pytest.raises(pymssql.Error):
        helper.ExecQuery("SELECT * FROM no_such_table_here")
