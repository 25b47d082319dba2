"""Notifications: the service tells webhooks and e-mail addresses of alarms
and faults, so that nobody has to keep the page open.

Events: an alarm opened, its most flagged point changed, an alarm closed
(from the alarm rule's events), a model's run turned to a fault and that
fault resolved (from the model's state after each run). Each receiver is
sent the events and models it is configured for.

Scoring never waits for a receiver: the scheduler only puts an event into
each receiver's queue, which is bounded; a sender thread per receiver
empties it, with a time-out per attempt and retries after a doubling
back-off. An event that finds its queue full is dropped, counted and
logged (once when dropping starts, once when it ends); the counts are in
the overview (`status()`).

Delivery is at least once within the process: an attempt whose answer was
lost is tried again, so a receiver may see an event twice (the same "id").
Nothing is kept across a restart: events still queued when the service
stops are sent within a short grace, the rest are logged as not sent.

Secrets stay out of every log line, message and repr: a webhook's secret
and the SMTP password are only used, and a webhook's URL (whose path may be
a token) is shown as scheme://host:port.
"""

from __future__ import annotations

import collections
import hashlib
import hmac
import http.client
import json
import logging
import math
import smtplib
import ssl
import threading
import time
import uuid
from email.message import EmailMessage
from email.utils import formatdate, make_msgid
from typing import Any, Callable, Optional
from urllib.parse import urlsplit

from quorvel_services import plant_time
from quorvel_services.errors import QuorvelError
from quorvel_services.service.config import EmailConfig, NotificationsConfig, WebhookConfig

__all__ = ["SIGNATURE_HEADER", "STOP_GRACE_S", "Notifier", "signature"]

#: The header a webhook's request is signed in: "sha256=" and the hex
#: HMAC-SHA256 of the body under the secret.
SIGNATURE_HEADER = "X-Quorvel-Signature"
#: How long a stop waits for the events still queued (one attempt each).
STOP_GRACE_S = 5.0
# what is read of a receiver's answer: its status matters, not its body
_ANSWER_BYTES = 64 * 1024
_MAX_ERROR = 200

_log = logging.getLogger("quorvel.service")

# an alarm event's kind to the event name; "updated" (the same alarm, one
# sample more) is no news
_ALARM_EVENTS = {"opened": "alarm_opened", "closed": "alarm_closed", "point_changed": "alarm_point_changed"}


def signature(secret: str, body: bytes) -> str:
    """The value of SIGNATURE_HEADER for `body`."""
    return "sha256=" + hmac.new(secret.encode("utf-8"), body, hashlib.sha256).hexdigest()


class _Permanent(QuorvelError, RuntimeError):
    """A failure that trying again will not mend (a 4xx answer, a login refused)."""


def _finite(value):
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def _plain(value):
    """The event as JSON takes it: NaN and infinities become null."""
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    return _finite(value)


def _one_line(text: str) -> str:
    """Text for a subject or a log line: no control characters (a point
    name could hold a line break), and not too long."""
    text = "".join(c if c.isprintable() else " " for c in text)
    return text if len(text) <= _MAX_ERROR else text[: _MAX_ERROR - 1] + "…"


class _Channel:
    """One receiver: its bounded queue, its sender thread and its counts."""

    def __init__(self, receiver, queue_size: int, now: Callable[[], str]):
        self.receiver = receiver
        self.where = receiver.where
        self._size = queue_size
        self._now = now
        self._queue = collections.deque()
        self._lock = threading.Condition()
        self._stopping = threading.Event()
        self._deadline = None
        self._thread = None
        self._dropping = 0  # dropped since the queue was last found with room
        self.counts = {"sent": 0, "retried": 0, "failed": 0, "dropped": 0, "unsent": 0}
        self.last_error = None
        self.last_sent = None
        # secrets scrubbed from any failure text before it is kept or logged
        self._secrets = [s for s in (getattr(receiver, "secret", None), getattr(receiver, "password", None)) if s]
        self._context = None
        if receiver.ca_file is not None or isinstance(receiver, EmailConfig) or receiver.url.startswith("https:"):
            self._context = ssl.create_default_context(cafile=str(receiver.ca_file) if receiver.ca_file else None)

    # ------------------------------------------------------------ the queue

    def offer(self, event: dict) -> None:
        """Queues `event` without waiting; a full queue drops it."""
        with self._lock:
            if len(self._queue) >= self._size:
                self.counts["dropped"] += 1
                self._dropping += 1
                first = self._dropping == 1
            else:
                self._queue.append(event)
                resumed, self._dropping = self._dropping, 0
                first = None
                self._lock.notify()
        if first:
            _log.warning("notifications to %s: its queue of %d events is full; new events are dropped until it"
                         " has room", self.where, self._size)
        elif first is None and resumed:
            _log.warning("notifications to %s: its queue has room again; %d events were dropped", self.where, resumed)

    def status(self) -> dict:
        with self._lock:
            return {
                "receiver": self.where,
                "events": list(self.receiver.events),
                "models": list(self.receiver.models) if self.receiver.models is not None else None,
                "queued": len(self._queue),
                **self.counts,
                "last_sent": self.last_sent,
                "last_error": self.last_error,
            }

    # ----------------------------------------------------------- the thread

    def start(self, index: int) -> None:
        self._thread = threading.Thread(target=self._run, name=f"quorvel-service-notify-{index}", daemon=True)
        self._thread.start()

    def begin_stop(self, grace_s: float) -> None:
        with self._lock:
            self._deadline = time.monotonic() + grace_s
            self._stopping.set()
            self._lock.notify()

    def join(self, until: float) -> None:
        """Waits for the thread up to the monotonic time `until`."""
        if self._thread is None:
            return
        self._thread.join(max(until - time.monotonic(), 0.0))
        with self._lock:
            unsent = len(self._queue)
            self._queue.clear()
            self.counts["unsent"] += unsent
        if unsent or self._thread.is_alive():
            _log.warning("notifications to %s: %d events not sent at the stop", self.where,
                         unsent + self._thread.is_alive())

    def _next(self) -> Optional[dict]:
        with self._lock:
            while not self._queue:
                if self._stopping.is_set():
                    return None
                self._lock.wait()
            if self._stopping.is_set() and time.monotonic() > self._deadline:
                return None
            return self._queue.popleft()

    def _run(self) -> None:
        while True:
            event = self._next()
            if event is None:
                return
            try:
                self._deliver(event)
            except Exception:  # a fault of this code: the next event is tried all the same
                _log.exception("notifications to %s: sending failed", self.where)

    def _deliver(self, event: dict) -> None:
        receiver = self.receiver
        delay = receiver.backoff_s
        attempts = 1 + receiver.retries
        for attempt in range(1, attempts + 1):
            try:
                self._send(event)
            except _Permanent as exc:
                self._failed(event, attempt, self._scrub(exc))
                return
            except Exception as exc:  # the receiver slow, down or failing: tried again
                text = self._scrub(exc)
                if attempt == attempts or self._stopping.is_set():
                    self._failed(event, attempt, text)
                    return
                with self._lock:
                    self.counts["retried"] += 1
                    self.last_error = f"{self._now()}: {text}"
                _log.debug("notifications to %s: attempt %d failed (%s); trying again in %g s", self.where, attempt,
                           text, delay)
                if self._stopping.wait(delay):
                    # a stop cuts the back-off: one more attempt, within the grace
                    continue
                delay *= 2
            else:
                with self._lock:
                    self.counts["sent"] += 1
                    self.last_sent = self._now()
                _log.debug("notifications to %s: %s of model %s sent", self.where, event["event"], event["model_id"])
                return

    def _failed(self, event: dict, attempts: int, text: str) -> None:
        with self._lock:
            self.counts["failed"] += 1
            self.last_error = f"{self._now()}: {text}"
        _log.warning("notifications to %s: %s of model %s not delivered after %d attempt%s: %s", self.where,
                     event["event"], event["model_id"], attempts, "s" if attempts != 1 else "", text)

    def _scrub(self, exc: BaseException) -> str:
        """What went wrong, in one line, without a secret in it."""
        if isinstance(exc, (TimeoutError, ssl.SSLError, OSError)) and not isinstance(exc, smtplib.SMTPException):
            if isinstance(exc, TimeoutError) or "timed out" in str(exc):
                text = f"no answer within {self.receiver.timeout_s:g} s"
            elif isinstance(exc, ssl.SSLError):
                text = f"TLS failed: {exc.reason or exc}"
            else:
                text = exc.strerror or str(exc) or type(exc).__name__
        elif isinstance(exc, smtplib.SMTPResponseException):
            reply = exc.smtp_error
            reply = reply.decode("utf-8", "replace") if isinstance(reply, bytes) else str(reply)
            text = f"the SMTP server answered {exc.smtp_code} {reply}"
        else:
            text = str(exc) or type(exc).__name__
        for secret in self._secrets:
            text = text.replace(secret, "***")
        return _one_line(text)

    # ------------------------------------------------------------ the sending

    def _send(self, event: dict) -> None:
        if isinstance(self.receiver, WebhookConfig):
            self._post(event)
        else:
            self._mail(event)

    def _post(self, event: dict) -> None:
        receiver = self.receiver
        body = json.dumps(event, allow_nan=False, ensure_ascii=False).encode("utf-8")
        parts = urlsplit(receiver.url)
        target = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
        if parts.scheme == "https":
            connection = http.client.HTTPSConnection(parts.hostname, parts.port, timeout=receiver.timeout_s,
                                                     context=self._context)
        else:
            connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=receiver.timeout_s)
        try:
            connection.request(
                "POST",
                target,
                body=body,
                headers={
                    "Content-Type": "application/json",
                    "User-Agent": "quorvel-monitor",
                    "X-Quorvel-Event": event["event"],
                    "X-Quorvel-Delivery": event["id"],
                    SIGNATURE_HEADER: signature(receiver.secret, body),
                },
            )
            answer = connection.getresponse()
            answer.read(_ANSWER_BYTES)
        finally:
            connection.close()
        status = answer.status
        if 200 <= status < 300:
            return
        text = f"the receiver answered {status} {answer.reason}"
        if 300 <= status < 400:
            raise _Permanent(f"{text}: redirects are not followed; configure the URL it points to")
        if 400 <= status < 500 and status not in (408, 425, 429):
            raise _Permanent(text)
        raise RuntimeError(text)

    def _mail(self, event: dict) -> None:
        receiver = self.receiver
        message = EmailMessage()
        message["Subject"] = _subject(event)
        message["From"] = receiver.sender
        message["To"] = ", ".join(receiver.to)
        message["Date"] = formatdate(localtime=True)
        # the sender's domain, not the machine's name, which is looked up in the DNS
        message["Message-ID"] = make_msgid(idstring=event["id"], domain=receiver.sender.rsplit("@", 1)[1])
        message.set_content(_mail_text(event))
        with smtplib.SMTP(receiver.host, receiver.port, timeout=receiver.timeout_s) as smtp:
            smtp.ehlo()
            if receiver.starttls:
                # no fall-back to a plain connection: the password, and the
                # alarm, go over TLS or not at all
                try:
                    smtp.starttls(context=self._context)
                except smtplib.SMTPNotSupportedError:
                    raise _Permanent("the SMTP server offers no STARTTLS; nothing is sent in the clear") from None
                smtp.ehlo()
            if receiver.user is not None:
                try:
                    smtp.login(receiver.user, receiver.password)
                except smtplib.SMTPAuthenticationError as exc:
                    raise _Permanent(f"the SMTP server refused the login ({exc.smtp_code})") from None
            try:
                smtp.send_message(message)
            except smtplib.SMTPRecipientsRefused as exc:
                codes = sorted({code for code, _ in exc.recipients.values()})
                raise _Permanent(f"the SMTP server refused the recipients ({', '.join(map(str, codes))})") from None
            except smtplib.SMTPResponseException as exc:
                if 500 <= exc.smtp_code < 600:
                    raise _Permanent(self._scrub(exc)) from None
                raise


def _subject(event: dict) -> str:
    model = f"model {event['model_id']}"
    if "alarm" in event:
        alarm = event["alarm"]
        top = alarm.get("top_points") or []
        blamed = f", most flagged {top[0]['point']}" if top and top[0].get("flagged") else ""
        # a point change names the point that took over, not the most
        # flagged one over the whole alarm, which may still be the old one
        changed = f", now {alarm['point']}" if alarm.get("point") else blamed
        what = {
            "alarm_opened": f"alarm since {alarm['start']}{blamed}",
            "alarm_closed": f"alarm of {alarm['start']} closed at {alarm['closed']}",
            "alarm_point_changed": f"alarm of {alarm['start']}: point changed{changed}",
        }.get(event["event"], f"alarm of {alarm['start']}: {event['event'].replace('_', ' ')}{blamed}")
    else:
        fault = event["fault"]
        what = f"fault: {fault['reason']}" if event["event"] == "fault" else f"fault resolved ({fault['reason']})"
    return _one_line(f"[quorvel] {model}: {what}")


def _mail_text(event: dict) -> str:
    lines = [_subject(event)[len("[quorvel] "):], ""]
    lines.append(f"event: {event['event']}")
    lines.append(f"model: {event['model_id']}, version {event['version']}")
    lines.append(f"noticed at: {event['time']}")
    if "alarm" in event:
        alarm = event["alarm"]
        for key in ("start", "raised", "end", "closed", "samples", "peak_phi", "peak_time"):
            if alarm.get(key) is not None:
                value = alarm[key]
                lines.append(f"{key.replace('_', ' ')}: {value:.4g}" if isinstance(value, float) else
                             f"{key.replace('_', ' ')}: {value}")
        if alarm.get("top_points"):
            lines += ["", "most flagged points (samples flagged, mean and largest contribution):"]
            for top in alarm["top_points"]:
                mean, largest = top.get("mean_contribution"), top.get("max_contribution")
                lines.append(
                    f"  {_one_line(str(top['point']))}: {top['flagged']}, "
                    f"{'-' if mean is None else f'{mean:.4g}'}, {'-' if largest is None else f'{largest:.4g}'}"
                )
    else:
        for key, value in event["fault"].items():
            if value is not None:
                lines.append(f"{key.replace('_', ' ')}: {value}")
    lines += ["", f"event id: {event['id']}"]
    return "\n".join(lines) + "\n"


class _NoClock:
    @staticmethod
    def now():
        from datetime import datetime

        return datetime.now()


class Notifier:
    """The notifications of one service: the scheduler hands it alarm
    events and each model's state after a run; it never waits."""

    def __init__(self, config: Optional[NotificationsConfig], clock: Any = None):
        config = config or NotificationsConfig()
        self._clock = clock or _NoClock()
        self.channels = [_Channel(r, config.queue, self._now) for r in config.receivers]
        self._faults = {}  # model id: (reason, since) of the fault told, while it lasts
        self._started = False

    def __repr__(self) -> str:
        return f"Notifier({[c.where for c in self.channels]})"

    def _now(self) -> str:
        return plant_time.format(self._clock.now().replace(microsecond=0))

    # ------------------------------------------------------ what happens

    def alarm(self, model_id: str, version: str, event: Any, now) -> None:
        """An alarm event of the tracker (AlarmEvent)."""
        name = _ALARM_EVENTS.get(event.kind)
        if name is None:
            return
        try:
            self._offer(name, model_id, version, now, alarm=_plain(dict(event.summary)))
        except Exception:  # a fault of the telling never stops the scoring
            _log.exception("model %s: the notification of an alarm failed", model_id)

    def observe(self, status: Any, now) -> None:
        """A model's state after its run (scheduler.ModelStatus): a fault
        is told when it begins and when it is resolved, not at each run
        while it lasts."""
        try:
            self._observe(status, now)
        except Exception:  # a fault of the telling never stops the scoring
            _log.exception("model %s: the notification of a fault failed", status.model_id)

    def _observe(self, status: Any, now) -> None:
        model_id = status.model_id
        told = self._faults.get(model_id)
        if status.state == "fault" and told is None:
            self._faults[model_id] = (status.last_error, plant_time.format(now))
            self._offer("fault", model_id, status.version, now,
                        fault={"reason": status.last_error, "last_scored": status.last_scored})
        elif status.state != "fault" and told is not None:
            del self._faults[model_id]
            self._offer("fault_resolved", model_id, status.version, now,
                        fault={"reason": told[0], "since": told[1], "last_scored": status.last_scored})

    def _offer(self, name: str, model_id: str, version: Optional[str], now, **content) -> None:
        wanted = [c for c in self.channels if c.receiver.wants(model_id, name)]
        if not wanted:
            return
        event = {
            "id": uuid.uuid4().hex,
            "event": name,
            "model_id": model_id,
            "version": version,
            "time": plant_time.format(now.replace(microsecond=0)),
            **content,
        }
        for channel in wanted:
            channel.offer(event)

    # ------------------------------------------------------ the threads

    def start(self) -> None:
        if self._started:
            return
        self._started = True
        for k, channel in enumerate(self.channels):
            channel.start(k)
        for channel in self.channels:
            _log.info("notifications to %s: %s", channel.where, ", ".join(channel.receiver.events))

    def stop(self, grace_s: float = STOP_GRACE_S) -> None:
        """Sends what is queued within `grace_s` (one attempt each), then ends the senders."""
        if not self._started:
            return
        self._started = False
        for channel in self.channels:
            channel.begin_stop(grace_s)
        # the attempt in progress at the end of the grace ends within its time-out (per connection
        # step: connecting, sending, the answer); the senders are waited for together, not in turn
        until = time.monotonic() + grace_s + 3 * max((c.receiver.timeout_s for c in self.channels), default=0.0) + 1.0
        for channel in self.channels:
            channel.join(until)

    def status(self) -> dict:
        """The counts for the overview: per receiver and in all."""
        receivers = [c.status() for c in self.channels]
        keys = ("queued", "sent", "retried", "failed", "dropped", "unsent")
        total = {key: sum(r[key] for r in receivers) for key in keys}
        return {"receivers": receivers, **total}
