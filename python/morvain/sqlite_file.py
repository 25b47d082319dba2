"""How every store of the project keeps its SQLite file.

One policy for the model store, the results store (with the service's
tables), the backfill manifest, the stand-in historian's store and
whatever else keeps a file of its own:

- reading never creates the file: a store that does not exist reads as
  empty, and a reading connection is read-only;
- the journal is a write-ahead log, so a writer killed at any point leaves
  a file that readers open as it was before the interrupted write;
- a file last written before that, whose killed writer left a hot rollback
  journal, is restored by one connection allowed to write, opened for that
  alone, instead of being called unusable;
- a connection waits for another's lock (BUSY_SECONDS, or less for a
  caller that must answer soon) rather than failing, and a lock held past
  the wait is the store's error saying the file is locked;
- the layout and its version number are created, or upgraded, in one
  transaction, so a concurrent first write sees either no layout or all of
  it; a file of a newer layout, or of other tables only, is refused before
  anything in it changes.

Connections are in autocommit mode; writes go through :func:`transaction`.
"""

from __future__ import annotations

import contextlib
import sqlite3
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Iterator, Mapping, Optional

__all__ = ["BUSY_SECONDS", "Layout", "connect", "open_file", "transaction"]

#: Seconds a connection waits for another one's lock before giving up; many
#: processes writing at once queue for the one writer.
BUSY_SECONDS = 60.0


@dataclass(frozen=True)
class Layout:
    """What a store's file holds."""

    name: str  #: what the messages call the file, "model store"
    version: int  #: the layout number kept in PRAGMA user_version
    schema: str  #: the statements that create the layout in an empty file
    tables: frozenset  #: the tables without which the file is not this store
    error: type  #: the store's exception, raised with every message
    #: Statements that bring a file of layout k to layout k + 1, by k.
    upgrades: Mapping[int, str] = field(default_factory=dict)
    #: SQL functions the upgrades call (name -> (argument count, callable)),
    #: for a change of a column's encoding that SQL alone cannot make;
    #: registered on every writing connection.
    functions: Mapping[str, tuple] = field(default_factory=dict)


@contextlib.contextmanager
def transaction(conn: sqlite3.Connection) -> Iterator[None]:
    """One write transaction, holding the write lock from its start.

    BEGIN IMMEDIATE takes the lock before the first read, so what the
    transaction read cannot change under it before it writes.
    """
    conn.execute("BEGIN IMMEDIATE")
    try:
        yield
    except BaseException:
        conn.execute("ROLLBACK")
        raise
    conn.execute("COMMIT")


@contextlib.contextmanager
def open_file(file: Path, layout: Layout, *, write: bool, create: bool = True,
              busy_s: float = BUSY_SECONDS) -> Iterator[Optional[sqlite3.Connection]]:
    """A connection to the store's file, or None when there is nothing to read
    (no file, or an empty database not being written).

    `busy_s`: how long the connection waits for another one's lock; a caller
    that must answer soon (a web request) waits less than BUSY_SECONDS, and
    a lock held past it is the store's error saying the file is locked."""
    file = Path(file)
    if not file.exists() and (not write or not create):
        yield None
        return
    try:
        if write:
            file.parent.mkdir(parents=True, exist_ok=True)
        conn = _connect(file, write, busy_s)
        if write:
            for name, (arity, function) in layout.functions.items():
                conn.create_function(name, arity, function, deterministic=True)
    except (OSError, sqlite3.Error) as exc:
        raise layout.error(f"cannot open the {layout.name} {file}: {exc}") from None
    try:
        try:
            if write:
                ready = _prepare(conn, file, layout)
            else:
                conn, ready = _open_for_reading(conn, file, layout, busy_s)
        except sqlite3.DatabaseError as exc:
            if _locked(exc):
                raise layout.error(_locked_message(file, layout, busy_s)) from None
            raise layout.error(f"{file} is not a usable {layout.name}: {exc}") from None
        if not ready:
            yield None
            return
        try:
            yield conn
        except sqlite3.DatabaseError as exc:
            if _locked(exc):
                raise layout.error(_locked_message(file, layout, busy_s)) from None
            if "readonly" in str(exc):
                raise layout.error(f"the {layout.name} {file} cannot be written (it is read-only): {exc}") from None
            raise layout.error(f"{layout.name} {file}: {exc}") from None
    finally:
        conn.close()


def connect(file: Path, layout: Layout, *, write: bool = True, busy_s: float = BUSY_SECONDS) -> sqlite3.Connection:
    """A connection kept open by its owner, prepared as open_file prepares one.

    For a process that keeps a file for a long run (a backfill's one writer,
    a server reading one file for every request). Writing: the file and its
    layout are created or upgraded, write-ahead logging on. Reading: the
    file must exist; a hot journal is rolled back first; a file without the
    layout (or empty) is handed over for the owner to judge by its own rules.
    """
    file = Path(file)
    try:
        if write:
            file.parent.mkdir(parents=True, exist_ok=True)
        elif not file.exists():
            raise layout.error(f"the {layout.name} {file} does not exist")
        conn = _connect(file, write, busy_s)
    except (OSError, sqlite3.Error) as exc:
        raise layout.error(f"cannot open the {layout.name} {file}: {exc}") from None
    try:
        if write:
            _prepare(conn, file, layout)
        else:
            conn, _ = _open_for_reading(conn, file, layout, busy_s)
    except BaseException as exc:
        conn.close()
        if isinstance(exc, sqlite3.DatabaseError):
            if _locked(exc):
                raise layout.error(_locked_message(file, layout, busy_s)) from None
            raise layout.error(f"{file} is not a usable {layout.name}: {exc}") from None
        raise
    return conn


def _locked(exc: sqlite3.DatabaseError) -> bool:
    return isinstance(exc, sqlite3.OperationalError) and ("locked" in str(exc) or "busy" in str(exc))


def _locked_message(file: Path, layout: Layout, busy_s: float) -> str:
    return f"the {layout.name} {file} is locked by another connection (waited {busy_s:g} s); try again later"


def _connect(file: Path, write: bool, busy_s: float = BUSY_SECONDS) -> sqlite3.Connection:
    if write:
        return sqlite3.connect(str(file), timeout=busy_s, isolation_level=None, check_same_thread=False)
    uri = file.resolve().as_uri() + "?mode=ro"
    return sqlite3.connect(uri, uri=True, timeout=busy_s, isolation_level=None, check_same_thread=False)


def _open_for_reading(conn: sqlite3.Connection, file: Path, layout: Layout, busy_s: float) -> tuple:
    """(connection, whether the file holds the layout) for a read-only
    connection, rolling back a hot journal first when one is in the way."""
    try:
        return conn, _check(conn, file, layout)
    except sqlite3.OperationalError as exc:
        if "readonly" not in str(exc) and "read-only" not in str(exc):
            raise
    conn.close()
    _roll_back_hot_journal(file, layout, busy_s)
    conn = _connect(file, False, busy_s)
    try:
        return conn, _check(conn, file, layout)
    except BaseException:
        conn.close()
        raise


def _roll_back_hot_journal(file: Path, layout: Layout, busy_s: float = BUSY_SECONDS) -> None:
    """Let SQLite roll back what a killed writer left in a rollback journal.

    Only a connection allowed to write may roll a hot journal back: a
    read-only one fails with "attempt to write a readonly database". One
    such connection, opened without creating anything and closed at once,
    restores the file as it was before the interrupted write.
    """
    uri = file.resolve().as_uri() + "?mode=rw"
    try:
        conn = sqlite3.connect(uri, uri=True, timeout=busy_s, isolation_level=None)
    except sqlite3.Error as exc:
        raise layout.error(
            f"the {layout.name} {file} holds an interrupted write that only a writable connection can undo: {exc}"
        ) from None
    try:
        conn.execute("SELECT count(*) FROM sqlite_master").fetchone()
    finally:
        conn.close()


def _prepare(conn: sqlite3.Connection, file: Path, layout: Layout) -> bool:
    """Check the layout for writing: create it in an empty file, upgrade an older one."""
    # A foreign or newer file is refused before anything about it changes.
    _check(conn, file, layout)
    _use_write_ahead_log(conn, file, layout)
    with transaction(conn):
        user_version, tables = _layout(conn)
        if user_version == layout.version and layout.tables <= tables:
            return True
        if user_version == 0 and not tables:
            for statement in _statements(layout.schema):
                conn.execute(statement)
        else:
            for step in range(user_version, layout.version):
                for statement in _statements(layout.upgrades[step]):
                    conn.execute(statement)
        conn.execute(f"PRAGMA user_version = {layout.version}")
    return True


def _statements(script: str) -> list[str]:
    # executescript would commit the transaction first; the layout's
    # statements hold no semicolons of their own.
    return [part.strip() for part in script.split(";") if part.strip()]


def _use_write_ahead_log(conn: sqlite3.Connection, file: Path, layout: Layout) -> None:
    """Switch the file to write-ahead logging (it stays so once switched).

    The switch needs the file to itself and, unlike other statements, does
    not wait for a busy file: when other connections hold it, retry until
    they let go, as long as any other statement would wait.
    """
    (mode,) = conn.execute("PRAGMA journal_mode").fetchone()
    deadline = time.monotonic() + BUSY_SECONDS
    pause = 0.001
    while str(mode).lower() != "wal":
        try:
            (mode,) = conn.execute("PRAGMA journal_mode = WAL").fetchone()
        except sqlite3.OperationalError as exc:
            if "locked" not in str(exc) or time.monotonic() > deadline:
                raise
        else:
            if str(mode).lower() != "wal":
                raise layout.error(f"cannot switch the {layout.name} {file} to write-ahead logging (journal mode {mode})")
            break
        time.sleep(pause)
        pause = min(2 * pause, 0.05)


def _check(conn: sqlite3.Connection, file: Path, layout: Layout) -> bool:
    """Whether the file holds the store's layout (this one or an older one it
    can be upgraded from); False for an empty file; the store's error for
    anything else."""
    if conn.in_transaction:
        user_version, tables = _layout(conn)
    else:
        # Both reads in one snapshot: between two autocommit reads another
        # process may create the layout, and the file would look half made.
        conn.execute("BEGIN")
        try:
            user_version, tables = _layout(conn)
        finally:
            conn.execute("COMMIT")
    if user_version == 0 and not tables:
        return False
    if user_version > layout.version:
        raise layout.error(
            f"{file} is a {layout.name} of a newer layout ({user_version}); this program reads layout {layout.version}"
        )
    if user_version == layout.version and layout.tables <= tables:
        return True
    if user_version in layout.upgrades:
        return True
    raise layout.error(f"{file} is an SQLite database but not a {layout.name} (tables: {', '.join(sorted(tables))})")


def _layout(conn: sqlite3.Connection) -> tuple[int, set]:
    (user_version,) = conn.execute("PRAGMA user_version").fetchone()
    tables = {name for (name,) in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
    tables.discard("sqlite_sequence")
    return user_version, tables
