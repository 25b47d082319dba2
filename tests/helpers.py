"""Helpers shared by the tests: the module's traceback entries, a synthetic
process with a model trained on it, a stand-in for pymssql over SQLite, and
loopback addresses for test servers.

Test modules import them from here (`from helpers import ...`): they are
plain functions and classes called with arguments inside the tests.
"""

import os
import random
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import traceback
import types

import numpy as np


# --------------------------------------------------------------------------
# Traceback entries


def module_entries(excinfo):
    """The traceback entries the module added: (name, line), outermost first."""
    return [(f.name, f.lineno) for f in traceback.extract_tb(excinfo.value.__traceback__) if f.filename == "quorvel"]


def module_entry(excinfo):
    """The innermost entry the module added: (name, line)."""
    entries = module_entries(excinfo)
    assert entries, "the exception has no entry in file 'quorvel'"
    return entries[-1]


# --------------------------------------------------------------------------
# A synthetic process and a model trained on it


def make_model(m, K=None, seed=0, n=400):
    """A model record trained on n samples of a latent-variable process of m
    variables (m // 3 latent factors plus noise, around 10), and the samples.

    The loadings are the eigenvectors of the samples' correlation matrix,
    largest eigenvalue first; K defaults to m // 3 (at least 1); the limits
    are fixed, and one key that pca does not read is present.
    """
    rng = np.random.default_rng(seed)
    latent = rng.normal(size=(n, max(1, m // 3)))
    X = latent @ rng.normal(size=(latent.shape[1], m)) + 0.3 * rng.normal(size=(n, m)) + 10.0
    mean, std = X.mean(0), X.std(0, ddof=1)
    values, vectors = np.linalg.eigh(np.corrcoef(X.T))
    order = values.argsort()[::-1]
    model = {
        "Train_X_mean": mean.tolist(), "Train_X_std": std.tolist(),
        "featValue": values[order].tolist(), "featVec": vectors[:, order].tolist(),
        "K": K if K is not None else max(1, m // 3),
        "T2CUL_99": 9.0, "QCUL_99": 2.5, "Kesi_99": 3.5, "extra": "kept",
    }
    return model, X


# --------------------------------------------------------------------------
# pymssql over SQLite


class DatabaseError(Exception):
    pass


class OperationalError(DatabaseError):
    pass


class ProgrammingError(DatabaseError):
    pass


THREE_PART_NAME = re.compile(r"\[\w+\]\.\[\w+\]\.\[(\w+)\]")


class SqlitePymssql(types.ModuleType):
    """A DB-API module in pymssql's shape over SQLite files, one per database.

    `log` holds one tuple per event, in order: ("connect", n), ("cursor", n),
    ("execute", n, sql, params-as-passed), ("fetchall", n), ("commit", n),
    ("close", n), n being the connection's number. `fail` names the steps
    that raise: "connect", "cursor", "execute", "fetchall", "commit", "close".
    """

    DatabaseError = DatabaseError
    OperationalError = OperationalError
    ProgrammingError = ProgrammingError

    def __init__(self, databases):
        super().__init__("pymssql")
        self.databases = databases
        self.connects = []  # (positional arguments, keyword items in order)
        self.connections = []
        self.log = []
        self.fail = set()
        self.false_cursor = False

    def connect(self, *args, **kwargs):
        self.connects.append((args, list(kwargs.items())))
        if "connect" in self.fail:
            raise OperationalError("login failed")
        path = self.databases.get(kwargs.get("database"))
        if path is None:
            raise OperationalError("database does not exist")
        connection = Connection(self, len(self.connections), sqlite3.connect(path))
        self.connections.append(connection)
        self.log.append(("connect", connection.number))
        return connection


class Connection:
    def __init__(self, module, number, db):
        self.module, self.number, self.db = module, number, db
        self.closed = False

    def _step(self, name):
        if self.closed:
            raise OperationalError(f"{name} on a closed connection")
        self.module.log.append((name, self.number))
        if name in self.module.fail:
            raise OperationalError(f"{name} failed")

    def cursor(self):
        self._step("cursor")
        return Cursor(self)

    def commit(self):
        self._step("commit")
        self.db.commit()

    def close(self):
        self._step("close")
        self.db.close()
        self.closed = True


class Cursor:
    def __init__(self, connection):
        self.connection = connection
        self.sqlite = connection.db.cursor()

    def __bool__(self):
        return not self.connection.module.false_cursor

    def execute(self, operation, *params):
        connection = self.connection
        if connection.closed:
            raise OperationalError("execute on a closed connection")
        connection.module.log.append(("execute", connection.number, operation, params))
        if "execute" in connection.module.fail:
            raise OperationalError("execute failed")
        translated = THREE_PART_NAME.sub(r"\1", operation).replace("%s", "?")
        try:
            self.sqlite.execute(translated, *params)
        except sqlite3.Error as exc:
            raise ProgrammingError(str(exc)) from None

    def fetchall(self):
        self.connection._step("fetchall")
        return self.sqlite.fetchall()


def make_database(path, statements=()):
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE Model_CFG (model_id, Model_info)")
        for statement, params in statements:
            db.execute(statement, params)
    return path


def rows_in(path, table="Model_CFG"):
    with sqlite3.connect(path) as db:
        return db.execute(f"SELECT * FROM {table}").fetchall()




# --------------------------------------------------------------------------
# Loopback addresses for test servers

# Sockets that hold the addresses handed out, for as long as the session runs.
_RESERVATIONS = []


def free_host(port=9000):
    """A loopback address of 127.14.0.0/16 whose `port` is this session's.

    quorvel always asks a historian on port 9000, so a test that serves one
    needs an address of its own; drawing it at random keeps tests apart from
    each other, from another run of the suite on the same machine, and from
    a historian a developer has running on 127.0.0.1.

    A probe that is closed again leaves the address to whoever binds it
    first. So the address stays reserved: a socket is bound to host:port
    without SO_REUSEADDR, which makes every later plain bind there fail (the
    probe of another run, or of this one, moves on), and only then takes
    SO_REUSEADDR. The test's servers bind with SO_REUSEADDR (as
    socket.create_server, the project's historian and Werkzeug do), and
    Linux lets them bind beside a socket that does not listen, as often as
    a test stops and starts one. The reservation never listens, so with no
    server of the test there, a connection is refused: an address that
    nothing listens on is a result that is not served.
    """
    for _ in range(100):
        host = f"127.14.{random.randrange(256)}.{random.randrange(1, 255)}"
        reservation = socket.socket()
        try:
            reservation.bind((host, port))
        except OSError:
            reservation.close()
            continue
        reservation.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        _RESERVATIONS.append(reservation)
        return host
    raise RuntimeError(f"no loopback address in 127.14.0.0/16 has port {port} free")


def nothing_listens(host, port=9000):
    """Whether no server listens on host:port (a reservation of free_host
    does not count): a bind that a listening socket would refuse succeeds."""
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind((host, port))
        except OSError:
            return False
    return True


# --------------------------------------------------------------------------
# A writer killed inside a transaction


_KILLED_WRITER = """
import sqlite3, sys
conn = sqlite3.connect(sys.argv[1], isolation_level=None)
conn.execute("PRAGMA cache_size = 1")  # spill pages to the file before the commit
conn.execute("BEGIN IMMEDIATE")
conn.execute(sys.argv[2], ("x" * int(sys.argv[3]),))
print("inside", flush=True)
sys.stdin.read()
"""


def kill_writer_inside_transaction(path, statement: str, size: int) -> None:
    """Run `statement` (one ? for a filler text of `size` characters, long
    enough to spill to the file) in a write transaction of another process,
    and kill -9 that process before it commits."""
    proc = subprocess.Popen([sys.executable, "-c", _KILLED_WRITER, str(path), statement, str(size)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == "inside\n"
        os.kill(proc.pid, signal.SIGKILL)
    finally:
        proc.wait()
        proc.stdin.close()
        proc.stdout.close()
