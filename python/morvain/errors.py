"""morvain's exceptions: one root, each also the builtin a caller would catch.

A command line turns exactly these into one-line messages; anything else
that escapes is a bug and shows its traceback.
"""


class MorvainError(Exception):
    """Root of every failure morvain reports on purpose."""


class InputError(MorvainError, ValueError):
    """Training data, a parameter or a model record that cannot be used."""


class StoreError(MorvainError):
    """The store file cannot be used: unreadable, foreign or damaged."""


class NotStoredError(MorvainError, LookupError):
    """A model or version that the store does not hold."""


class SettingsError(MorvainError, ValueError):
    """The settings file cannot be used, or a setting in it has the wrong form."""
