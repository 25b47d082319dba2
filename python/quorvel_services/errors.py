"""The product's exceptions: one root, each also the builtin a caller would catch.

The command lines turn exactly these (and morvain's, whose stores and
records they use) into one-line messages; anything else that escapes is a
bug and shows its traceback.
"""


class QuorvelError(Exception):
    """Root of every failure the product reports on purpose."""


class InputError(QuorvelError, ValueError):
    """A window, an option or a value that cannot be used, named in the message."""


class NotFoundError(QuorvelError, LookupError):
    """Something asked for by name or id that is not there."""
