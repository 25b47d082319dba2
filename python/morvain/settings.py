"""Settings: the environment first, then the TOML file named by ``QUORVEL_CONFIG``.

The same rule as the ``quorvel`` module's own lookup, so that the model
store, the results store and the historian client agree on one file: a
non-empty environment variable wins; otherwise the file's key of the same
name, a text (a number or a boolean stands for its text as Python writes it,
as the module reads it too). A file that is named
but cannot be read is an error naming the file, never a silent fall-back to
defaults. Messages never carry a setting's value, which may be a password.
"""

from __future__ import annotations

import os
from typing import Optional

from .errors import SettingsError

CONFIG_SETTING = "QUORVEL_CONFIG"


def _load(path: str) -> dict:
    try:
        import tomllib
    except ModuleNotFoundError:  # Python < 3.11
        import tomli as tomllib
    try:
        with open(path, "rb") as file:
            table = tomllib.load(file)
    except OSError as exc:
        raise SettingsError(
            f"cannot read the settings file named by {CONFIG_SETTING} ({path}): {exc.strerror or exc}"
        ) from None
    except ValueError as exc:  # the parser's message gives a position, not the text found there
        raise SettingsError(f"the settings file named by {CONFIG_SETTING} ({path}) is not valid TOML: {exc}") from None
    return table


def config_table() -> Optional[dict]:
    """The parsed settings file, or None when ``QUORVEL_CONFIG`` is unset."""
    path = os.environ.get(CONFIG_SETTING)
    if not path:
        return None
    return _load(path)


def setting(name: str) -> Optional[str]:
    """The value of setting `name`, or None where neither source sets it."""
    value = os.environ.get(name)
    if value:
        return value
    table = config_table()
    if table is None or name not in table:
        return None
    value = table[name]
    if not isinstance(value, (str, int, float)):
        raise SettingsError(f"setting {name} in the settings file {os.environ[CONFIG_SETTING]} must be a text")
    return str(value)
