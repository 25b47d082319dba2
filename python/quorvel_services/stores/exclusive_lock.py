"""A file that one process at a time may hold: the writer of an output
folder, the service of a results file.

The lock is an flock on the file, which the kernel lets go when the holder
ends however it ends (kill -9 included), so a stale lock never blocks a
restart. The holder writes its pid into the file, so that a refused second
process can say who holds it.
"""

from __future__ import annotations

import fcntl
import os
from pathlib import Path
from typing import Optional, Union

from quorvel_services.errors import QuorvelError

__all__ = ["ExclusiveLock", "LockHeldError"]


class LockHeldError(QuorvelError):
    """Another process holds the lock; `pid` is the holder's, when it said."""

    def __init__(self, message: str, pid: Optional[int]):
        super().__init__(message)
        self.pid = pid


class ExclusiveLock:
    """Holds `path` from construction until close (or the process's end).

    `held_by` words the refusal: it is called with the holder's pid (or
    None when the holder wrote none) and returns the message.
    """

    def __init__(self, path: Union[str, os.PathLike], held_by):
        self.path = Path(path)
        self._file = open(self.path, "a+")
        try:
            fcntl.flock(self._file, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            self._file.seek(0)
            text = self._file.read().strip()
            self._file.close()
            pid = int(text) if text.isdigit() else None
            raise LockHeldError(held_by(pid), pid) from None
        self._file.seek(0)
        self._file.truncate()
        self._file.write(f"{os.getpid()}\n")
        self._file.flush()

    def close(self) -> None:
        self._file.close()

    def __enter__(self) -> "ExclusiveLock":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
