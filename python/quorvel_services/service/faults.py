"""One line of text for each way a model's run can fail, kept with the gap.

The reasons name the stage (model lookup, historian, scoring, storing) and
what went wrong there, so the page says "historian unreachable" instead of
a traceback. Exceptions are looked at along their cause chain, since the
monitoring API may wrap the HTTP client's errors in its own.
"""

from __future__ import annotations

import json
import re
from typing import Iterator

__all__ = ["MAX_REASON", "reason", "shown"]

#: Reasons are shown in one table cell.
MAX_REASON = 300

# A reason is shown to anyone who can open the page: a file of this machine
# is named by its file name, not by where it lies (a URL's path is kept).
_LOCAL_PATH = re.compile(r"(?<![\w:/.])/(?:[^\s/()'\",;]+/)+([^\s/()'\",;]+)")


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
    if response is None:
        return ""
    from urllib.parse import parse_qs, urlsplit

    names = parse_qs(urlsplit(response.url or "").query).get("ItemName")
    return f" for point {names[0]}" if names else ""


def reason(stage: str, exc: BaseException) -> str:
    """The gap reason for `exc` raised in `stage` ("model", "historian",
    "scoring" or "storing")."""
    from concurrent.futures.process import BrokenProcessPool

    import requests

    from quorvel_services.monitoring import HistorianError

    text = None
    # the monitoring API words the historian's failures well; the kind of
    # failure is in the HTTP client's exception behind its own
    worded = next((link for link in _chain(exc) if isinstance(link, HistorianError)), None)
    for link in _chain(exc):
        detail = _short(worded or link)
        if isinstance(link, requests.HTTPError):
            text = f"historian refused a request: {detail if worded else _short(link) + _point(link.response)}"
        elif isinstance(link, requests.Timeout):
            text = f"historian slow: {detail}"
        elif isinstance(link, requests.ConnectionError):
            text = f"historian unreachable: {detail}"
        elif isinstance(link, BrokenProcessPool):
            # a worker process reading the answers ended: not the historian's fault
            text = f"historian request failed: {detail}"
        elif isinstance(link, json.JSONDecodeError) and stage == "historian":
            # the answer's shape is checked where it is read, and a wrong one
            # comes as the HistorianError worded below: a bare TypeError or
            # IndexError in this stage is a fault of ours, named by its type
            text = f"historian answered garbage: {detail}"
        if text:
            break
    if text is None and worded is not None:
        text = f"historian answered garbage: {_short(worded)}"
    if text is None:
        label = {
            "model": "model not available",
            "historian": "historian request failed",
            "scoring": "scoring failed",
            "storing": "storing the results failed",
        }.get(stage, stage)
        text = f"{label}: {type(exc).__name__}: {_short(exc)}"
    return shown(text)


def shown(text: str) -> str:
    """A reason as it is kept and shown: no local paths, one table cell long."""
    text = _LOCAL_PATH.sub(r"\1", text)
    if len(text) > MAX_REASON:
        text = text[: MAX_REASON - 1] + "…"
    return text
