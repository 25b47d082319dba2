"""Freed memory handed back to the system.

A run over a long span lets go of arrays of tens of megabytes (the fetched
window, the scoring's intermediate products, Arrow's buffers of a Parquet
file) that the allocators keep for reuse: glibc's malloc keeps what it
freed inside its heap once its mmap threshold has grown past the size of
the columns, and Arrow's pool keeps its pages. A command that goes on to
build more (the output, the alarms, the results store's blocks) would
otherwise hold both at once, and its peak would be the kept memory on top
of what it uses.
"""

from __future__ import annotations

import ctypes
import functools
import sys

__all__ = ["release_freed_memory"]


@functools.lru_cache(maxsize=1)
def _malloc_trim():
    """glibc's malloc_trim, or None where the C library has none (musl, macOS)."""
    try:
        trim = ctypes.CDLL(None).malloc_trim
    except (OSError, AttributeError):
        return None
    trim.argtypes = [ctypes.c_size_t]
    trim.restype = ctypes.c_int
    return trim


def release_freed_memory() -> None:
    """Give memory already freed back to the system: C's heap, and Arrow's
    pool when Arrow is loaded. Nothing in use moves; it costs a walk over
    the heap's free lists, a few milliseconds after a long span."""
    trim = _malloc_trim()
    if trim is not None:
        trim(0)
    pyarrow = sys.modules.get("pyarrow")
    if pyarrow is not None:
        pyarrow.default_memory_pool().release_unused()
