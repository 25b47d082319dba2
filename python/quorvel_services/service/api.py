"""The service's web application: the JSON API and the dashboard.

::

    GET  /                               the dashboard
    GET  /static/<file>                  its script, style and the chart library
    GET  /api/models                     the models, their state and open alarms
    GET  /api/results?model=ID[&version=V][&start=T][&end=T][&values=1]
                                         scored samples, one list per column,
                                         the estimates of partial samples' missing
                                         points, and the marks where a new series starts;
                                         with values=1 also the measured and
                                         reconstructed values, the normal bands
                                         and the scores t1, t2 with their ellipse
    GET  /api/model?model=ID[&version=V] the model's account of itself: K and
                                         its rule, explained share, limits and
                                         factor, training rows, lags, expected
                                         false-alarm rate
    GET  /api/alarms[?model=ID][&state=open|closed][&start=T][&end=T]
    POST /api/alarms/<id>/acknowledge    body {"by": "name", "comment": "..."}
                                         (the name required, the comment not)
    GET  /api/gaps[?model=ID][&unresolved=1]

Times are "YYYY-MM-DD HH:MM:SS" (a "T" in place of the blank, and no
seconds, are taken too). Errors are JSON objects {"error": "..."} with the
HTTP status.

Requests must name the service by an address, "localhost", the configured
listening host or one of service.allowed_hosts: a web page that has a
name of its own pointed at this machine (DNS rebinding) is refused, so it
cannot read the API or acknowledge from a browser on the plant network.

When the service has a token, acknowledging needs the header
``Authorization: Bearer <token>``; it is checked against its salted hash
in constant time (service.tokens), never logged or echoed, and a client
that sends wrong tokens too often is made to wait (429). Reading needs no
token: the dashboard is for everyone on the plant network. Acknowledging
also needs a JSON body, which a form on a foreign web page cannot send
without the browser asking this server first.
"""

from __future__ import annotations

import bisect
import ipaddress
import json
import logging
import math
from importlib import resources
from pathlib import Path
from typing import Any, Optional

from werkzeug.exceptions import HTTPException
from werkzeug.routing import Map, Rule
from werkzeug.wrappers import Request, Response

from quorvel_services.errors import QuorvelError
from quorvel_services import plant_time
from quorvel_services.service import tokens
from quorvel_services.service.faults import reason
from quorvel_services.service.service_store import AlreadyAcknowledged
from quorvel_services.stores.results_store import ResultsStoreError

__all__ = ["MAX_RESULT_ROWS", "MAX_VALUE_ROWS", "ServiceApp"]

#: A month of one-minute samples; wider ranges are refused rather than
#: building a response of hundreds of megabytes.
MAX_RESULT_ROWS = 50_000
#: The most ticks whose measured values one answer fetches from the history
#: source (a week of one-minute samples): the values are fetched for the
#: request, in a worker of the web server, while the scheduler shares the
#: historian; the page asks for them for the span it shows a sample or an alarm in.
MAX_VALUE_ROWS = 7 * 24 * 60
MAX_BODY = 4096
MAX_BY = 100
MAX_COMMENT = 500
#: The dashboard's own files have short names.
MAX_STATIC_NAME = 100

_JSON = "application/json; charset=utf-8"
_STATIC_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
}
_SECURITY_HEADERS = {
    # the page loads nothing from elsewhere; the chart library adds inline styles
    "Content-Security-Policy": "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline';"
    " img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
}


class ApiError(QuorvelError):
    def __init__(self, status: int, message: str, retry_after: Optional[int] = None):
        super().__init__(message)
        self.status = status
        self.retry_after = retry_after


def _json(payload: Any, status: int = 200) -> Response:
    return Response(json.dumps(payload, allow_nan=False), status=status, content_type=_JSON)


def _time_arg(args, key: str) -> Optional[str]:
    value = args.get(key)
    if value is None or value == "":
        return None
    try:
        return plant_time.format(plant_time.parse_browser(value))
    except plant_time.PlantTimeError:
        raise ApiError(400, f"{key} must be a time \"YYYY-MM-DD HH:MM:SS\", got {value!r}") from None


def _plain(values) -> list:
    """A column as JSON: NaN (a sample not scored) becomes null."""
    out = []
    for value in values:
        if isinstance(value, float) and not math.isfinite(value):
            out.append(None)
        else:
            out.append(value.item() if hasattr(value, "item") else value)
    return out


def _estimates(frame, points: list) -> dict:
    """{point: one value per sample}: the values the model put in for a
    partial sample's missing points (null where the point was measured), for
    the points with at least one estimate in the range only, so that a range
    of complete samples sends none."""
    import numpy as np

    estimates = frame.attrs.get("estimates")
    if estimates is None or not len(estimates):
        return {}
    aligned = estimates.reindex(index=frame.index, columns=points)
    return {p: _plain(aligned[p].to_numpy(dtype=float)) for p in points
            if np.isfinite(aligned[p].to_numpy(dtype=float)).any()}


def _top_point(alarm: Optional[dict]) -> Optional[dict]:
    """The point an operator looks at first in an open alarm: the one that
    dominates it now where the alarm tells, else its most flagged one."""
    if alarm is None:
        return None
    tops = alarm["top_points"]
    point = alarm.get("point") or (tops[0]["point"] if tops else None)
    if point is None:
        return None
    entry = next((t for t in tops if t["point"] == point), {})
    return {"point": point, "flagged": entry.get("flagged"), "mean_contribution": entry.get("mean_contribution")}


def _quality_notes(times: list, spans: list) -> list:
    """Per sample, None, or "stale: P, Q" naming the points whose held value
    it was scored on (a note beside `status`, whose meaning stays the scoring's)."""
    held = [[] for _ in times]
    for span in spans:
        first, last = bisect.bisect_left(times, span["start"]), bisect.bisect_right(times, span["end"])
        for k in range(first, last):
            held[k].append(span["point"])
    return [f"stale: {', '.join(points)}" if points else None for points in held]


#: The record's keys the model panel shows (those a record lacks are null).
_MODEL_ACCOUNT = (
    "K", "k_rule", "k_rule_note", "share", "explained_share", "T2CUL_99", "QCUL_99", "Kesi_99", "Kesi_99_theory",
    "limit_method", "limit_factor", "limit_basis", "cv_blocks", "n_train", "point_names", "lags", "lags_rule",
    "lags_note", "expected_false_alarm_rate", "expected_false_alarm_basis", "filter", "missing_method",
)


def _scores(description, measured):
    """The first two principal scores t1, t2 of each sample of `measured`
    (the measured values at consecutive ticks, a column per base point in
    model order), from the model's mean, scale and loadings: of the sample
    as measured, before any filter of the model. A lagged model's first L
    samples, and a sample with a missing value, have none (NaN). A model of
    one component has no t2 (the frame has the column t1 only)."""
    import numpy as np
    import pandas as pd

    from morvain.monitored import monitored_model
    from quorvel_services.monitoring.window import _lagged

    model = monitored_model(description)
    record = model.record
    mean = np.asarray(record["Train_X_mean"], dtype=float)
    std = np.asarray(record["Train_X_std"], dtype=float)
    loadings = np.asarray(record["featVec"], dtype=float)[:, : min(2, int(record["K"]))]
    columns = ["t1", "t2"][: loadings.shape[1]]
    out = np.full((len(measured), len(columns)), np.nan)
    augmented = _lagged(measured[list(model.points)].to_numpy(dtype=float), model.lags)
    if augmented.shape[0]:
        with np.errstate(invalid="ignore"):
            out[model.lags :] = ((augmented - mean) / std) @ loadings
    return pd.DataFrame(out, index=measured.index, columns=columns)


def _score_ellipse(description) -> Optional[dict]:
    """The 99 % ellipse of the t1-t2 plane, t1²/λ1 + t2²/λ2 = T²₉₉(2): the
    half axes √(λ·T²₉₉) with the Hotelling limit of two components on the
    training rows (morvain's own); None for a model of one component or a
    record that does not tell its training rows."""
    from morvain.monitored import monitored_model
    from morvain.training import control_limits

    record = monitored_model(description).record
    rows, eigenvalues = record.get("n_train"), [float(v) for v in record["featValue"]]
    if int(record["K"]) < 2 or not isinstance(rows, int) or rows <= 2 or len(eigenvalues) <= 2:
        return None
    try:
        limit = control_limits(eigenvalues, 2, rows)["T2CUL_99"]
    except ValueError:
        return None
    return {"T2": limit, "a1": math.sqrt(eigenvalues[0] * limit), "a2": math.sqrt(eigenvalues[1] * limit)}


def _static_file(name: str) -> tuple:
    """(bytes, content type) of a dashboard file, or None."""
    if name == "plotly.min.js":
        # the chart library ships inside the plotly package: nothing is fetched from a CDN
        import plotly

        path = Path(plotly.__file__).parent / "package_data" / "plotly.min.js"
        return path.read_bytes(), _STATIC_TYPES[".js"]
    suffix = Path(name).suffix
    if "/" in name or "\\" in name or name.startswith(".") or suffix not in _STATIC_TYPES:
        return None
    folder = resources.files("quorvel_services.service") / "static"
    entry = folder / name
    if not entry.is_file():
        return None
    return entry.read_bytes(), _STATIC_TYPES[suffix]


class ServiceApp:
    """WSGI application over a running scheduler and its stores."""

    def __init__(self, scheduler: Any):
        self.scheduler = scheduler
        self.config = scheduler.config
        self.store = scheduler.store
        self._throttle = tokens.Throttle()
        if self.config.token_hash is not None and tokens.is_legacy(self.config.token_hash):
            logging.getLogger("quorvel.service").warning(
                "the API token is kept as a bare SHA-256, which is quick to guess at; make a salted hash with "
                "quorvel-monitor serve --hash-token and put it in service.token_hash"
            )
        self.urls = Map(
            [
                Rule("/", endpoint="page", methods=["GET"]),
                Rule("/static/<name>", endpoint="static", methods=["GET"]),
                Rule("/api/models", endpoint="models", methods=["GET"]),
                Rule("/api/results", endpoint="results", methods=["GET"]),
                Rule("/api/model", endpoint="model", methods=["GET"]),
                Rule("/api/alarms", endpoint="alarms", methods=["GET"]),
                Rule("/api/alarms/<int:alarm_id>/acknowledge", endpoint="acknowledge", methods=["POST"]),
                Rule("/api/gaps", endpoint="gaps", methods=["GET"]),
            ]
        )

    def __repr__(self) -> str:
        return f"ServiceApp(models={[m.model_id for m in self.config.models]})"

    def _host_allowed(self, request) -> bool:
        name = request.host.rsplit(":", 1)[0] if not request.host.endswith("]") else request.host
        name = name.strip("[]").lower()
        if name in ("localhost", self.config.host.lower()) or name in self.config.allowed_hosts:
            return True
        try:
            ipaddress.ip_address(name)
        except ValueError:
            return False
        return True

    def __call__(self, environ, start_response):
        request = Request(environ)
        request.max_content_length = MAX_BODY
        try:
            if not self._host_allowed(request):
                raise ApiError(400, "this service is not known by that host name; add it to service.allowed_hosts")
            endpoint, values = self.urls.bind_to_environ(environ).match()
            response = getattr(self, f"_{endpoint}")(request, **values)
        except ApiError as exc:
            response = _json({"error": str(exc)}, exc.status)
            if exc.status == 401:
                response.headers["WWW-Authenticate"] = 'Bearer realm="quorvel"'
            if exc.retry_after is not None:
                response.headers["Retry-After"] = str(exc.retry_after)
        except HTTPException as exc:
            response = _json({"error": exc.description}, exc.code)
            if exc.code == 405:
                response.headers["Allow"] = ", ".join(exc.valid_methods or [])
        except ResultsStoreError as exc:
            # the machine's state, not the service's fault: locked (after a
            # bounded wait), damaged, read-only or gone; the reason without
            # the file's place, which is no business of every reader
            logging.getLogger("quorvel.service").warning("request %s: %s", request.path, exc)
            response = _json({"error": reason("results store unavailable", exc)}, 503)
            response.headers["Retry-After"] = str(max(1, math.ceil(self.config.refresh_s)))
        except Exception:
            logging.getLogger("quorvel.service").exception("request %s failed", request.path)
            response = _json({"error": "internal service error; see the service log"}, 500)
        response.headers.update(_SECURITY_HEADERS)
        return response(environ, start_response)

    # ------------------------------------------------------------------ page

    def _page(self, request):
        return self._static(request, "dashboard.html")

    def _static(self, request, name):
        if len(name) > MAX_STATIC_NAME:
            # the file system would refuse the name with an error of its own
            raise ApiError(414, f"a file name of at most {MAX_STATIC_NAME} characters, please")
        found = _static_file(name)
        if found is None:
            raise ApiError(404, f"no file {name!r}")
        body, content_type = found
        response = Response(body, content_type=content_type)
        response.headers["Cache-Control"] = "no-cache"
        return response

    # ------------------------------------------------------------------ API

    def _model_id(self, request, required: bool) -> Optional[str]:
        model_id = request.args.get("model")
        if model_id is None:
            if required:
                raise ApiError(400, "missing query parameter 'model'")
            return None
        if model_id not in self.scheduler.status:
            known = ", ".join(self.scheduler.status)
            raise ApiError(404, f"no model {model_id!r} in this service (models: {known})")
        return model_id

    def _models(self, request):
        models = []
        for model in self.config.models:
            status = self.scheduler.status[model.model_id].as_json()
            open_alarms = self.store.alarms(model.model_id, state="open")
            oldest = open_alarms[-1] if open_alarms else None  # alarms come newest first
            status.update(
                alarm_since=oldest["start"] if oldest else None,
                top_point=_top_point(oldest),
                period=model.period_s,
                interval=model.interval_s,
                window=model.window_s,
                alarm_rule={"above": model.alarm.above, "of": model.alarm.of, "clear": model.alarm.clear,
                            "switch": model.alarm.switch},
                open_alarms=len(open_alarms),
                unacknowledged_alarms=sum(not a["acknowledged"] for a in self.store.alarms(model.model_id)),
                unresolved_gaps=self.store.open_faults(model.model_id),
                stale_after=model.stale_after,
            )
            if status["state"] == "ok" and open_alarms:
                status["state"] = "alarm"
            models.append(status)
        return _json(
            {
                "models": models,
                "refresh": self.config.refresh_s,
                "now": plant_time.format(self.scheduler.clock.now().replace(microsecond=0)),
                "token_required": self.config.token_hash is not None,
                # the most samples one answer with values=1 covers: the page asks for no more
                "value_rows": MAX_VALUE_ROWS,
                # what the receivers were sent, and the events dropped when a receiver fell behind
                "notifications": self.scheduler.notifier.status(),
            }
        )

    def _results(self, request):
        model_id = self._model_id(request, required=True)
        status = self.scheduler.status[model_id]
        version = request.args.get("version") or status.version
        start, end = _time_arg(request.args, "start"), _time_arg(request.args, "end")
        if start and end and start > end:
            raise ApiError(400, f"end {end} is before start {start}")
        versions = self._scoring_versions(model_id, version, request.args.get("version"), start)
        frame, read_from = self._read_versions(model_id, versions, start, end)
        points = list(status.points)
        payload = {"model_id": model_id, "version": version, "points": points, "limits": status.limits}
        if len(read_from) > 1:
            payload["versions"] = read_from  # those whose rows the answer holds, oldest first
        # where a version replaced under its name starts a new series of results
        payload["markers"] = [m for v in versions for m in self.store.markers(model_id, v, start, end)]
        # the spans of samples scored on a value a point held (stale data), per point
        payload["stale"] = [s for v in versions for s in self.store.stale_spans(model_id, v, start, end)]
        if frame is None or len(frame) == 0:
            payload.update(time=[], T2=[], Q=[], phi=[], limit=[], alarm=[], status=[], quality=[], flags={},
                           contributions={}, estimates={})
            if request.args.get("values") in ("1", "true", "yes"):
                payload.update(values={}, reconstructed={}, bands=dict(status.bands))
            return _json(payload)
        if len(frame) > MAX_RESULT_ROWS:
            raise ApiError(
                400, f"the range holds more than {MAX_RESULT_ROWS} samples, the most that are sent; choose a shorter one"
            )
        points = [c[len("flag:") :] for c in frame.columns if c.startswith("flag:")] or points
        payload["points"] = points
        payload["time"] = [plant_time.format(t) for t in frame.index]
        for column in ("T2", "Q", "phi", "limit"):
            payload[column] = _plain(frame[column].to_numpy(dtype=float))
        payload["alarm"] = [bool(v) for v in frame["alarm"]]
        payload["status"] = [str(v) for v in frame["status"]]
        payload["quality"] = _quality_notes(payload["time"], payload["stale"])
        payload["flags"] = {p: [int(v) for v in frame[f"flag:{p}"].fillna(0)] for p in points}
        payload["contributions"] = {p: _plain(frame[f"contrib:{p}"].to_numpy(dtype=float)) for p in points}
        payload["estimates"] = _estimates(frame, points)
        if request.args.get("values") in ("1", "true", "yes"):
            payload.update(self._values(model_id, version, frame.index, points))
        return _json(payload)

    def _scoring_versions(self, model_id: str, version: Optional[str], asked: Optional[str],
                          start: Optional[str]) -> list:
        """The versions whose rows make up the answer: the one asked for; or,
        for an adaptive model the service follows, the versions of its
        lineage that scored from `start` on, so that its chart runs across
        the daily versions instead of starting again at each."""
        if version is None:
            return []
        if asked or self.config.model(model_id).version is not None:
            return [version]
        from morvain.adaptive import adaptation
        from quorvel_services.monitoring.adaptation import lineage

        def description(v):
            return self.scheduler.backend.lookup(model_id, v)[1]

        try:
            current = description(version)
            if adaptation(current) is None:
                return [version]
            since = plant_time.parse(start) if start else None
            return lineage(description, version, current, since)
        except Exception as exc:
            raise ApiError(502, reason("model", exc)) from None

    def _read_versions(self, model_id: str, versions: list, start, end):
        """The rows of `versions` in start .. end, in time order (None when
        none are stored), and the versions they came from; a time two
        versions scored (a reset lineage scoring again) is the later one's."""
        # one row past the bound tells a range too long without reading it all
        read = [(v, self.scheduler.backend.read(model_id, v, start, end, limit=MAX_RESULT_ROWS + 1)) for v in versions]
        read = [(v, f) for v, f in read if f is not None and len(f)]
        frames, read_from = [f for _, f in read], [v for v, _ in read]
        if len(frames) <= 1:
            return (frames[0] if frames else None), read_from
        from quorvel_services.monitoring.partial import joined_frames

        return joined_frames(frames), read_from

    def _model(self, request):
        """What the trainer wrote down about the model, for the model panel:
        a fixed list of the record's keys, not the record (its vectors and
        matrices are of no use to a reader and large)."""
        model_id = self._model_id(request, required=True)
        version = request.args.get("version") or self.scheduler.status[model_id].version
        try:
            version, description = self.scheduler.backend.lookup(model_id, version)
        except Exception as exc:
            raise ApiError(502, reason("model", exc)) from None
        record = description.get("para", {}).get("Model_info", {})
        account = {key: record.get(key) for key in _MODEL_ACCOUNT}
        account["points"] = len(record.get("Train_X_mean", []))
        return _json({"model_id": model_id, "version": version, **json.loads(json.dumps(account, default=str))})

    def _values(self, model_id: str, version: str, times, points: list) -> dict:
        """The measured and reconstructed values at `times` (the stored
        samples), fetched from the history source for the request: the
        results store keeps the scores, not the history (see docs/service.md)."""
        interval = self.config.model(model_id).interval_s
        first, last = times[0].to_pydatetime(), times[-1].to_pydatetime()
        ticks = int((last - first).total_seconds() // interval) + 1
        if ticks > MAX_VALUE_ROWS:
            raise ApiError(400, f"values are sent for at most {MAX_VALUE_ROWS} samples, and the range spans {ticks};"
                           " choose a shorter one")
        try:
            _, description = self.scheduler.backend.lookup(model_id, version)
        except Exception as exc:
            raise ApiError(502, reason("model", exc)) from None
        try:
            measured, reconstructed = self.scheduler.backend.values(description, first, last, interval)
        except Exception as exc:
            raise ApiError(502, reason("historian", exc)) from None
        from quorvel_services.monitoring.values import index_contributions, normal_bands

        scores = _scores(description, measured).reindex(times)
        shares = {name: frame.reindex(times) for name, frame in index_contributions(description, measured).items()}
        measured, reconstructed = measured.reindex(times), reconstructed.reindex(times)
        return {
            "contributions_T2": {p: _plain(shares["T2"][p].to_numpy(dtype=float)) for p in points if p in shares["T2"]},
            "contributions_Q": {p: _plain(shares["Q"][p].to_numpy(dtype=float)) for p in points if p in shares["Q"]},
            "values": {p: _plain(measured[p].to_numpy(dtype=float)) for p in points if p in measured},
            "reconstructed": {p: _plain(reconstructed[p].to_numpy(dtype=float)) for p in points if p in reconstructed},
            "bands": normal_bands(description),
            "scores": {c: _plain(scores[c].to_numpy(dtype=float)) for c in scores.columns},
            "score_ellipse": _score_ellipse(description),
        }

    def _alarms(self, request):
        model_id = self._model_id(request, required=False)
        state = request.args.get("state")
        if state not in (None, "", "open", "closed"):
            raise ApiError(400, f"state must be 'open' or 'closed', got {state!r}")
        start, end = _time_arg(request.args, "start"), _time_arg(request.args, "end")
        return _json({"alarms": self.store.alarms(model_id, state=state or None, start=start, end=end)})

    def _gaps(self, request):
        model_id = self._model_id(request, required=False)
        unresolved = request.args.get("unresolved") in ("1", "true", "yes")
        return _json({"gaps": self.store.gaps(model_id, unresolved_only=unresolved)})

    def _acknowledge(self, request, alarm_id):
        self._check_token(request)
        if request.mimetype != "application/json":
            raise ApiError(415, "send the acknowledgement as JSON (Content-Type: application/json)")
        try:
            body = json.loads(request.get_data(cache=False) or b"{}")
        except ValueError:
            raise ApiError(400, "the body is not JSON") from None
        except RecursionError:  # nested deeper than the decoder goes, within the size bound
            raise ApiError(400, "the body is nested too deeply; send a flat JSON object") from None
        if not isinstance(body, dict):
            raise ApiError(400, "the body must be a JSON object, for example {\"by\": \"shift lead\"}")
        by, comment = body.get("by"), body.get("comment")
        if not isinstance(by, str) or len(by) > MAX_BY or not by.strip():
            raise ApiError(400, f"'by' must name who acknowledges, a text of 1 to {MAX_BY} characters")
        if comment is not None and (not isinstance(comment, str) or len(comment) > MAX_COMMENT):
            raise ApiError(400, f"'comment' must be a text of at most {MAX_COMMENT} characters")
        by = " ".join(by.split())
        # a comment keeps its lines; one of blanks only is none
        comment = comment.strip() if comment is not None and comment.strip() else None
        try:
            alarm = self.store.acknowledge(alarm_id, by, self.scheduler.clock.now(), comment)
        except LookupError:
            raise ApiError(404, f"no alarm {alarm_id}") from None
        except AlreadyAcknowledged as exc:
            alarm = exc.alarm
            raise ApiError(
                409, f"alarm {alarm_id} was already acknowledged at {alarm['acknowledged_at']} by {alarm['acknowledged_by']}"
            ) from None
        return _json({"alarm": alarm})

    def _check_token(self, request) -> None:
        expected = self.config.token_hash
        if expected is None:
            return
        client = request.remote_addr or "?"
        wait = self._throttle.wait_for(client)
        if wait is not None:
            raise ApiError(429, f"too many wrong tokens from this address; try again in {math.ceil(wait)} s",
                           retry_after=math.ceil(wait))
        header = request.headers.get("Authorization", "")
        scheme, _, token = header.partition(" ")
        if scheme.lower() != "bearer" or not token.strip():
            raise _unauthorised("this service needs its API token to acknowledge (Authorization: Bearer <token>)")
        if not tokens.verify(expected, token):
            self._throttle.failed(client)
            raise _unauthorised("the API token is not right")


def _unauthorised(message: str) -> ApiError:
    return ApiError(401, message)
