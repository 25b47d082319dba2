"""Settings of quorvel-monitor that are whole numbers in a range, read (through
morvain.settings: the environment, then the settings file) and checked in one
place, so that every one of them is refused in the same words."""

from __future__ import annotations

from morvain.settings import setting

from quorvel_services.errors import InputError

__all__ = ["whole_number"]


def whole_number(name: str, default: int, low: int, high: int) -> int:
    """Setting `name` as a whole number from `low` to `high`; `default`
    where it is not set."""
    text = setting(name)
    if text is None:
        return default
    try:
        value = int(text)
    except ValueError:
        value = low - 1
    if not low <= value <= high:
        raise InputError(f"setting {name} must be a whole number from {low} to {high}, got {text!r}")
    return value
