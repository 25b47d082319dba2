"""The model store: model description records in one SQLite file.

Each entry is one version of one model, kept as the JSON text of its
description record. Python's float repr round-trips, so a record read back
has exactly the numbers that were saved.

The file is found through the setting ``MORVAIN_STORE`` (an environment
variable, or a key of the TOML file named by ``QUORVEL_CONFIG``) or, without it, at ``$XDG_DATA_HOME/morvain/store.sqlite``
(``~/.local/share`` when ``XDG_DATA_HOME`` is unset). Every function takes an
explicit ``path`` that wins over both.
"""

from __future__ import annotations

import datetime
import json
import os
import sqlite3
from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from pathlib import Path

from . import settings, sqlite_file
from .errors import InputError, NotStoredError, StoreError
from .record import checked_description, checked_record, describe, model_key, version_text

__all__ = [
    "LATEST",
    "StoreError",
    "StoredModel",
    "default_store_path",
    "delete",
    "get_model_by_ID",
    "get_model_by_id_and_version",
    "list_models",
    "save",
    "show",
    "shown",
    "store_path",
]

#: The version text that selects the newest version of a model.
LATEST = "v-test"

# Bumped when the table layout changes, so an old program refuses a newer
# file instead of misreading it.
_SCHEMA_VERSION = 1

_SCHEMA = """
CREATE TABLE IF NOT EXISTS models (
    seq         INTEGER PRIMARY KEY AUTOINCREMENT,
    model_id    TEXT NOT NULL,
    version     TEXT NOT NULL,
    created     TEXT NOT NULL,
    description TEXT NOT NULL,
    UNIQUE (model_id, version)
)
"""


@dataclass(frozen=True)
class StoredModel:
    """One entry of the store."""

    model_id: str
    version: str
    created: str  #: UTC time of saving, ISO 8601
    description: dict  #: the model description record (None in a listing, when it is not even JSON)

    @property
    def record(self) -> dict:
        """The model record, ``description["para"]["Model_info"]``."""
        return self.description["para"]["Model_info"]


def default_store_path() -> Path:
    """The store file named by the settings, without an explicit path."""
    setting = settings.setting("MORVAIN_STORE")
    if setting:
        return _expanded(setting, "the setting MORVAIN_STORE")
    data_home = os.environ.get("XDG_DATA_HOME")
    # Relative values are invalid by the XDG rules and must be ignored.
    if data_home and os.path.isabs(data_home):
        base = Path(data_home)
    else:
        base = Path.home() / ".local" / "share"
    return base / "morvain" / "store.sqlite"


def store_path(path: str | os.PathLike | None = None) -> Path:
    """`path` if given, else the setting's store file."""
    if path is None:
        return default_store_path()
    return _expanded(path, "the store path")


def _expanded(path, what: str) -> Path:
    try:
        return Path(path).expanduser()
    except RuntimeError:  # "~user" of an unknown user, or no home directory
        raise StoreError(f"cannot find the home directory in {what} {shown(os.fspath(path))}") from None


# --------------------------------------------------------------------------
# Lookups used by the demonstration driver


def get_model_by_ID(model_id, version, *, path=None) -> dict:
    """The model description record of `model_id` at `version`.

    `version` "v-test" selects the newest version of the model, by the order
    in which versions were saved. A missing model or version raises
    LookupError naming both.
    """
    return show(model_id, version, path=path).description


def get_model_by_id_and_version(model_id, version, *, path=None) -> dict:
    """The model description record of `model_id` at `version`.

    The same lookup as :func:`get_model_by_ID`; the driver calls this one for
    named versions and the other for "v-test", and both accept either.
    """
    return show(model_id, version, path=path).description


# --------------------------------------------------------------------------
# Store operations


def save(
    model_id,
    version: str,
    model: Mapping,
    *,
    locked: Iterable[str] = (),
    replace: bool = False,
    path=None,
) -> StoredModel:
    """Store a model under `model_id` and `version`.

    `model` is either a model description record or a bare model record,
    which is wrapped with :func:`morvain.record.describe` and `locked`
    (`locked` is only for bare records). The record is checked first, so a
    stored model is always one ``quorvel.pca`` can use. An existing version
    raises ValueError unless `replace` is true; a replaced version counts as
    newly saved for "v-test".
    """
    key = model_key(model_id)
    version = version_text(version)
    if version == LATEST:
        raise InputError(f"version {LATEST!r} is reserved: it selects the newest version of a model")
    if not isinstance(model, Mapping):
        raise InputError(f"the model must be a mapping, not {type(model).__name__}")
    if "para" in model:
        if locked:
            raise InputError("locked applies to a bare model record; a description record carries its own locks")
        description = model
    else:
        description = describe(checked_record(model), locked)
    description = checked_description(description)
    text = json.dumps(description, allow_nan=False)
    created = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")

    with _open(path, write=True) as conn, _transaction(conn):
        if replace:
            conn.execute("DELETE FROM models WHERE model_id = ? AND version = ?", (key, version))
        try:
            conn.execute(
                "INSERT INTO models (model_id, version, created, description) VALUES (?, ?, ?, ?)",
                (key, version, created, text),
            )
        except sqlite3.IntegrityError:
            raise InputError(
                f"model {key} version {version!r} is already stored; save with replace "
                "(morvain train --replace) to overwrite it, or choose another version"
            ) from None
    return StoredModel(key, version, created, json.loads(text))


def show(model_id, version, *, path=None) -> StoredModel:
    """The entry of `model_id` at `version` ("v-test": the newest)."""
    key = model_key(model_id)
    version = version_text(version)
    with _open(path) as conn:
        if conn is None:
            row = None
        elif version == LATEST:
            row = conn.execute(
                "SELECT model_id, version, created, description FROM models"
                " WHERE model_id = ? ORDER BY seq DESC LIMIT 1",
                (key,),
            ).fetchone()
        else:
            row = conn.execute(
                "SELECT model_id, version, created, description FROM models WHERE model_id = ? AND version = ?",
                (key, version),
            ).fetchone()
    if row is None:
        raise NotStoredError(_missing(key, version, path))
    return _entry(row)


def list_models(*, path=None) -> list[StoredModel]:
    """Every entry, by model id and then in the order the versions were saved."""
    with _open(path) as conn:
        if conn is None:
            return []
        rows = conn.execute(
            "SELECT model_id, version, created, description FROM models ORDER BY model_id, seq"
        ).fetchall()
    # Listing shows every entry as stored; a damaged one is refused only when
    # it is looked up, so that one bad entry does not hide the others.
    return [_entry(row, check=False) for row in rows]


def delete(model_id, version, *, path=None) -> None:
    """Remove one version of a model; LookupError when it is not stored."""
    key = model_key(model_id)
    version = version_text(version)
    if version == LATEST:
        # Deleting "whatever is newest" is too easy to get wrong; name it.
        raise InputError(f"version {LATEST!r} only selects for lookups; name the version to delete")
    with _open(path, write=True, create=False) as conn:
        if conn is not None:
            with _transaction(conn):
                gone = conn.execute(
                    "DELETE FROM models WHERE model_id = ? AND version = ?", (key, version)
                ).rowcount
        else:
            gone = 0
    if not gone:
        raise NotStoredError(_missing(key, version, path))


# --------------------------------------------------------------------------
# Helpers


def _missing(key: str, version: str, path) -> str:
    # LATEST is the driver's spelling; users asked for the newest version.
    if version == LATEST:
        return f"model id {shown(key)}, newest version: the model has no stored versions ({store_path(path)})"
    return f"model id {shown(key)}, version {version!r}: not in the store ({store_path(path)})"


def shown(text: str) -> str:
    """`text` with control characters escaped, so that printing it cannot
    move the cursor, clear a terminal or forge a line of output."""
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


def _entry(row, *, check: bool = True) -> StoredModel:
    key, version, created, text = row
    where = f"model {shown(key)} version {version!r}"
    try:
        description = json.loads(text)
    except ValueError as exc:
        if not check:
            return StoredModel(key, version, created, None)
        raise StoreError(f"{where}: stored record is not valid JSON ({exc})") from None
    if check:
        try:
            description = checked_description(description)
        except ValueError as exc:
            raise StoreError(f"{where}: the stored record is damaged: {exc}") from None
    return StoredModel(key, version, created, description)


_LAYOUT = sqlite_file.Layout(
    name="model store", version=_SCHEMA_VERSION, schema=_SCHEMA, tables=frozenset({"models"}), error=StoreError
)


def _open(path, *, write: bool = False, create: bool = True):
    """A connection to the store, or None when there is nothing to read:
    reading never creates the file, and a lookup in a store that does not
    exist is simply a missing model."""
    return sqlite_file.open_file(store_path(path), _LAYOUT, write=write, create=create)


_transaction = sqlite_file.transaction
