"""One line of text for each way a model's run can fail, kept with the gap.

The reasons name the stage (model lookup, historian, scoring, storing) and
what went wrong there, so the page says "historian unreachable" instead of
a traceback. Exceptions are looked at along their cause chain, since the
monitoring API may wrap the HTTP client's errors in its own.
"""

from __future__ import annotations

import json
from typing import Iterator

__all__ = ["MAX_REASON", "reason"]

#: Reasons are shown in one table cell.
MAX_REASON = 300


def _chain(exc: BaseException) -> Iterator[BaseException]:
    seen = set()
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        yield exc
        exc = exc.__cause__ or exc.__context__


def _short(exc: BaseException) -> str:
    text = str(exc).strip() or type(exc).__name__
    return text.splitlines()[0]


def _point(response) -> str:
    """ " for point NAME" from the request behind `response`, if it named one."""
    from urllib.parse import parse_qs, urlsplit

    names = parse_qs(urlsplit(response.url or "").query).get("ItemName")
    return f" for point {names[0]}" if names else ""


def reason(stage: str, exc: BaseException) -> str:
    """The gap reason for `exc` raised in `stage` ("model", "historian",
    "scoring" or "storing")."""
    import requests

    text = None
    for link in _chain(exc):
        if isinstance(link, requests.HTTPError) and link.response is not None:
            text = f"historian refused a request: HTTP {link.response.status_code}{_point(link.response)}"
        elif isinstance(link, requests.Timeout):
            text = f"historian slow: no answer in time ({_short(link)})"
        elif isinstance(link, requests.ConnectionError):
            text = f"historian unreachable: {_short(link)}"
        elif stage == "historian" and isinstance(link, (json.JSONDecodeError, TypeError, IndexError)):
            text = f"historian answered garbage: {_short(link)}"
        if text:
            break
    if text is None:
        label = {
            "model": "model not available",
            "historian": "historian request failed",
            "scoring": "scoring failed",
            "storing": "storing the results failed",
        }.get(stage, stage)
        text = f"{label}: {type(exc).__name__}: {_short(exc)}"
    if len(text) > MAX_REASON:
        text = text[: MAX_REASON - 1] + "…"
    return text
