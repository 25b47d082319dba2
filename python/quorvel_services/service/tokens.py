"""The service's API token: kept only as a salted, slow hash, and guessed
at no faster than a few times a minute from one client.

The stored form is "scrypt:N:r:p:SALT:HASH" (hexadecimal salt and hash):
whoever reads the configuration learns neither the token nor a hash that
can be tried quickly against a list of guesses. The older form, the
token's bare SHA-256 in 64 hexadecimal digits, is still read (the service
logs that it should be replaced), since configurations in use hold it.
"""

from __future__ import annotations

import hashlib
import hmac
import os
import re
import threading
import time
from typing import Optional

__all__ = ["FAILURES_ALLOWED", "FAILURE_WINDOW_S", "Throttle", "hash_token", "is_legacy", "is_stored_form", "verify"]

# scrypt's cost: 16 MiB and some tens of milliseconds per guess
_N, _R, _P = 2**14, 8, 1
_SALT_BYTES = 16
_FORM = re.compile(r"scrypt:(\d+):(\d+):(\d+):([0-9a-f]{32,}):([0-9a-f]{64})")
_LEGACY = re.compile(r"[0-9a-f]{64}")

#: Wrong tokens one client may send within FAILURE_WINDOW_S seconds.
FAILURES_ALLOWED = 5
FAILURE_WINDOW_S = 60.0


def _scrypt(token: str, salt: bytes, n: int, r: int, p: int) -> bytes:
    return hashlib.scrypt(token.strip().encode("utf-8"), salt=salt, n=n, r=r, p=p, maxmem=2**26, dklen=32)


def hash_token(token: str) -> str:
    """The stored form of `token`, with a fresh salt."""
    salt = os.urandom(_SALT_BYTES)
    return f"scrypt:{_N}:{_R}:{_P}:{salt.hex()}:{_scrypt(token, salt, _N, _R, _P).hex()}"


def is_stored_form(text: str) -> bool:
    return bool(_FORM.fullmatch(text.lower()))


def is_legacy(text: str) -> bool:
    return bool(_LEGACY.fullmatch(text.lower()))


def verify(stored: str, token: str) -> bool:
    """Whether `token` is the one `stored` (either form) was made from."""
    stored = stored.lower()
    match = _FORM.fullmatch(stored)
    if match:
        n, r, p = (int(match[k]) for k in (1, 2, 3))
        digest = _scrypt(token, bytes.fromhex(match[4]), n, r, p)
        return hmac.compare_digest(digest, bytes.fromhex(match[5]))
    return hmac.compare_digest(hashlib.sha256(token.strip().encode("utf-8")).hexdigest(), stored)


class Throttle:
    """The wrong tokens of each client over the last FAILURE_WINDOW_S seconds."""

    def __init__(self, clock=time.monotonic):
        self._clock = clock
        self._failures: dict = {}  # client -> times of its recent failures, oldest first
        self._lock = threading.Lock()

    def wait_for(self, client: str) -> Optional[float]:
        """Seconds `client` must wait before its next try, or None."""
        with self._lock:
            recent = self._recent(client)
            if len(recent) < FAILURES_ALLOWED:
                return None
            return max(1.0, recent[0] + FAILURE_WINDOW_S - self._clock())

    def failed(self, client: str) -> None:
        with self._lock:
            self._failures[client] = self._recent(client) + [self._clock()]

    def _recent(self, client: str) -> list:
        since = self._clock() - FAILURE_WINDOW_S
        recent = [when for when in self._failures.get(client, ()) if when > since]
        # a client whose failures are all old is not kept
        if recent:
            self._failures[client] = recent
        else:
            self._failures.pop(client, None)
        return recent
