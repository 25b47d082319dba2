"""Notifications of the service: a webhook receiver and an SMTP server on
loopback (the SMTP one with STARTTLS and a login), each checking what it
is sent; receivers that fail, hang or fall behind; and the configuration.

The receivers check the signature and the login on their own, with the
standard library and aiosmtpd, not with the service's code.
"""

import contextlib
import dataclasses
import datetime as dt
import email
import email.policy
import hashlib
import hmac
import http.server
import ipaddress
import json
import logging
import ssl
import threading

import pytest
from werkzeug.test import Client

from quorvel_services.service.alarms import AlarmEvent
from quorvel_services.service.config import ConfigError, NotificationsConfig, parse_config
from quorvel_services.service.notifications import SIGNATURE_HEADER, Notifier
from helpers import free_host
from service_helpers import (  # noqa: F401 (historian_settings_restored is autouse)
    BIAS_POINT,
    BIAS_START,
    MODEL_ID,
    advance,
    config,
    historian,
    historian_settings_restored,
    service,
    shared_plant,
)

SECRET = "webhook-secret-0123456789"
PASSWORD = "smtp-password-9876543210"
USER = "quorvel"
WAIT_S = 60  # a bound on waiting for a delivery, never a measure of speed
SETTINGS = ("QUORVEL_WEBHOOK_SECRET", "QUORVEL_SMTP_USER", "QUORVEL_SMTP_PASSWORD", "QUORVEL_CONFIG")


@pytest.fixture(autouse=True)
def no_settings(monkeypatch):
    for name in SETTINGS:
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def plant(tmp_path_factory):
    return shared_plant(tmp_path_factory)


# ---------------------------------------------------------------- receivers


class Webhook:
    """A loopback HTTP receiver: answers each POST with the next status of
    `script` (then 200); "hang" holds the request until the test ends."""

    def __init__(self, script=(), secret=SECRET):
        self.script = list(script)
        self.secret = secret
        self.requests = []  # (headers, body, signature valid)
        self.held = threading.Event()  # a request is being held
        self.release = threading.Event()
        self.changed = threading.Condition()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                expected = "sha256=" + hmac.new(receiver.secret.encode(), body, hashlib.sha256).hexdigest()
                valid = hmac.compare_digest(self.headers.get(SIGNATURE_HEADER, ""), expected)
                with receiver.changed:
                    receiver.requests.append((dict(self.headers), body, valid))
                    step = receiver.script.pop(0) if receiver.script else 200
                    receiver.changed.notify_all()
                if step == "hang":
                    receiver.held.set()
                    receiver.release.wait(WAIT_S)
                    step = 200
                self.send_response(step)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/hooks/path-token-abc"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()

    def wait_for(self, count=None, *, until=None):
        """Waits for `count` requests, or for an event that `until` is true of."""
        def done():
            return len(self.requests) >= count if until is None else any(map(until, self.events()))

        with self.changed:
            assert self.changed.wait_for(done, WAIT_S), self.requests
        return self.events()

    def events(self):
        return [json.loads(body) for _, body, _ in self.requests]


def self_signed(tmp_path, host):
    """A certificate for `host` (an address) and its key, made now: the
    client trusts it by ca_file."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "quorvel test SMTP")])
    now = dt.datetime.now(dt.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - dt.timedelta(days=1))
        .not_valid_after(now + dt.timedelta(days=2))
        .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address(host))]), critical=False)
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(key.public_key()), critical=False)
        .sign(key, hashes.SHA256())
    )
    cert_path, key_path = tmp_path / "smtp.pem", tmp_path / "smtp.key"
    cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_path.write_bytes(
        key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())
    )
    return cert_path, key_path


@contextlib.contextmanager
def smtp_server(tmp_path, *, tls=True):
    """aiosmtpd on a free loopback port: STARTTLS required and a login
    (USER, PASSWORD) before any mail; yields (port, ca file, messages)."""
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import AuthResult

    host = "127.0.0.1"
    messages, lock = Mailbox(), threading.Condition()

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            with lock:
                messages.append((envelope.rcpt_tos, email.message_from_bytes(envelope.content, policy=email.policy.default)))
                lock.notify_all()
            return "250 OK"

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = getattr(auth_data, "login", None) == USER.encode() and auth_data.password == PASSWORD.encode()
        return AuthResult(success=ok)

    class FreePortController(Controller):
        def _trigger_server(self):
            self.port = self.server.sockets[0].getsockname()[1]  # bound to port 0
            super()._trigger_server()

    cert, key = self_signed(tmp_path, host)
    options = {}
    if tls:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(cert, key)
        options = dict(tls_context=context, require_starttls=True, authenticator=authenticator, auth_required=True)
    controller = FreePortController(Handler(), hostname=host, port=0, **options)
    controller.start()
    try:
        messages.lock = lock
        yield controller.port, cert, messages
    finally:
        controller.stop()


class Mailbox(list):
    """The messages an SMTP server took: (recipients, message)."""

    lock = None

    def wait_for(self, count):
        with self.lock:
            assert self.lock.wait_for(lambda: len(self) >= count, WAIT_S), self


def notifications(cfg_models, base, **table):
    """The configuration with a [notifications] table over the demo plant's model."""
    raw = {"models": cfg_models or [{"id": MODEL_ID, "period": 300, "interval": 60}], "notifications": table}
    return parse_config(raw, base=base).notifications


def webhook_entry(url, **more):
    return {"url": url, "secret": SECRET, "timeout": 5, "retries": 2, "backoff": 0.01, **more}


def alarm_event(kind, start="2020-06-11 20:44:00"):
    summary = {"start": start, "raised": "2020-06-11 20:46:00", "end": "2020-06-11 20:46:00",
               "closed": "2020-06-11 20:55:00" if kind == "closed" else None, "samples": 3,
               "peak_phi": 41.5, "peak_time": "2020-06-11 20:45:00",
               "top_points": [{"point": BIAS_POINT, "flagged": 3, "mean_contribution": 30.25,
                               "max_contribution": float("nan")}]}
    return AlarmEvent(kind, summary)


NOW = dt.datetime(2020, 6, 11, 21, 0)


# ---------------------------------------------------------------- end to end


def test_a_fault_its_end_and_the_bias_alarm_reach_a_webhook_and_an_smtp_server(plant, tmp_path, monkeypatch):
    monkeypatch.setenv("QUORVEL_WEBHOOK_SECRET", SECRET)
    monkeypatch.setenv("QUORVEL_SMTP_USER", USER)
    monkeypatch.setenv("QUORVEL_SMTP_PASSWORD", PASSWORD)
    host = free_host()
    with Webhook() as hook, smtp_server(tmp_path) as (port, ca_file, mails):
        cfg = config(plant, tmp_path / "results.sqlite", host, model={"start": "2020-06-11 19:30:00"})
        raw_notify = {
            "webhook": [{"url": hook.url, "retries": 0}],  # the secret from its setting
            "email": [{"host": "127.0.0.1", "port": port, "ca_file": str(ca_file), "from": "quorvel@plant.example",
                       "to": ["shift@plant.example"], "events": ["alarm_opened"], "models": [MODEL_ID]}],
        }
        cfg = dataclasses.replace(cfg, notifications=notifications(None, tmp_path, **raw_notify))
        svc = service(cfg, dt.datetime(2020, 6, 11, 20, 0))
        svc.scheduler.notifier.start()
        try:
            advance(svc, dt.datetime(2020, 6, 11, 20, 10))  # nobody answers at the historian's address
            with historian(plant, host):
                advance(svc, dt.datetime(2020, 6, 11, 21, 0))
            mails.wait_for(1)
            hook.wait_for(until=lambda e: e["event"] == "alarm_opened" and e["alarm"]["start"] >= str(BIAS_START))
        finally:
            svc.scheduler.notifier.stop()
    events = hook.events()

    assert all(valid for _, _, valid in hook.requests)
    (fault,) = [e for e in events if e["event"] == "fault"]
    (resolved,) = [e for e in events if e["event"] == "fault_resolved"]
    assert fault["fault"]["reason"].startswith("historian unreachable") and fault["time"] == "2020-06-11 20:00:00"
    assert resolved["fault"] == {"reason": fault["fault"]["reason"], "since": "2020-06-11 20:00:00",
                                 "last_scored": "2020-06-11 20:15:00"}
    (opened,) = [e for e in events if e["event"] == "alarm_opened" and e["alarm"]["start"] >= str(BIAS_START)]
    stored = [a for a in svc.store.alarms(MODEL_ID) if a["start"] == opened["alarm"]["start"]]
    # told as it opened: the store has it as it went on since
    assert len(stored) == 1 and opened["alarm"]["raised"] == stored[0]["raised"]
    assert opened["alarm"]["samples"] <= stored[0]["samples"]
    assert opened["alarm"]["top_points"][0]["point"] == BIAS_POINT
    assert [h["X-Quorvel-Event"] for h, _, _ in hook.requests] == [e["event"] for e in events]

    # the e-mail went over STARTTLS with the login (the server takes no mail without both)
    bias_mails = [m for _, m in mails if opened["alarm"]["start"] in m["Subject"]]
    (mail,) = bias_mails
    assert mail["Subject"].startswith(f"[quorvel] model {MODEL_ID}: alarm since {opened['alarm']['start']}")
    assert BIAS_POINT in mail["Subject"] and opened["id"] in mail.get_content()
    assert all(rcpt == ["shift@plant.example"] for rcpt, _ in mails)
    status = svc.scheduler.notifier.status()
    assert (status["sent"], status["failed"], status["dropped"]) == (len(events) + len(mails), 0, 0)


def test_a_hanging_receiver_delays_no_scoring_and_a_full_queue_drops_and_counts(plant, tmp_path, caplog):
    host = free_host()
    with Webhook(["hang"]) as hook:
        cfg = config(plant, tmp_path / "results.sqlite", host, model={"start": "2020-06-11 19:30:00"})
        entry = webhook_entry(hook.url, timeout=3 * WAIT_S)  # the receiver answers only when released
        cfg = dataclasses.replace(cfg, notifications=notifications(None, tmp_path, queue=1, webhook=[entry]))
        svc = service(cfg, dt.datetime(2020, 6, 11, 20, 0))
        notifier = svc.scheduler.notifier
        notifier.start()
        try:
            with caplog.at_level(logging.WARNING, logger="quorvel.service"):
                advance(svc, dt.datetime(2020, 6, 11, 20, 5))  # the fault: the receiver holds it
                assert hook.held.wait(WAIT_S)
                with historian(plant, host):
                    advance(svc, dt.datetime(2020, 6, 11, 21, 30))
            # every sample was scored while the receiver still held the first event
            assert not hook.release.is_set() and len(hook.requests) == 1
            assert svc.scheduler.status[MODEL_ID].last_scored == "2020-06-11 21:30:00"
            alarms = svc.store.alarms(MODEL_ID)
            told = 2 + len(alarms) + sum(a["state"] == "closed" for a in alarms)  # fault, resolved, alarms
            assert told > 2
            status = notifier.status()
            assert (status["queued"], status["sent"], status["dropped"]) == (1, 0, told - 2)
            overview = json.loads(Client(svc.app).get("/api/models").get_data())["notifications"]
            assert overview["dropped"] == told - 2 and overview["receivers"][0]["receiver"].endswith(
                f"127.0.0.1:{hook.server.server_address[1]}")
            full = [r.getMessage() for r in caplog.records if "is full" in r.getMessage()]
            assert len(full) == 1  # told once, not once per event
            hook.release.set()
            hook.wait_for(2)
        finally:
            notifier.stop()
    assert notifier.status()["sent"] == 2


@pytest.mark.parametrize(
    "script, retries, sent, failed, attempts",
    [
        ([500, 500, 200], 2, 1, 0, 3),  # tried again until it worked
        ([500, 503, 502], 2, 0, 1, 3),  # given up after its retries
        ([429, 200], 2, 1, 0, 2),  # "too many requests" is tried again
        ([404], 2, 0, 1, 1),  # a refusal is not
        ([301], 2, 0, 1, 1),  # nor a redirect, which is not followed
        (["hang", 200], 1, 1, 0, 2),  # an attempt past its time-out is tried again
    ],
)
def test_a_failing_receiver_is_tried_again_after_a_back_off(tmp_path, script, retries, sent, failed, attempts, caplog):
    with Webhook(script) as hook:
        timeout = 0.5 if "hang" in script else 5
        cfg = notifications(None, tmp_path, webhook=[webhook_entry(hook.url, retries=retries, timeout=timeout)])
        notifier = Notifier(cfg)
        notifier.start()
        try:
            with caplog.at_level(logging.WARNING, logger="quorvel.service"):
                notifier.alarm(MODEL_ID, "v1", alarm_event("opened"), NOW)
                hook.wait_for(attempts)
                notifier.stop()
        finally:
            notifier.stop()
    status = notifier.status()
    assert (status["sent"], status["failed"], status["retried"]) == (sent, failed, attempts - 1)
    assert len(hook.requests) == attempts and all(valid for _, _, valid in hook.requests)
    # one event, one id: a receiver can tell a retry from a new event
    assert len({json.loads(body)["id"] for _, body, _ in hook.requests}) == 1
    given_up = [r.getMessage() for r in caplog.records if "not delivered" in r.getMessage()]
    assert len(given_up) == failed
    for text in given_up + [status["receivers"][0]["last_error"] or ""]:
        assert SECRET not in text and "path-token" not in text


def test_what_a_stop_leaves_queued_is_counted_and_logged_as_not_sent(tmp_path, caplog):
    with Webhook(["hang"]) as hook:
        notifier = Notifier(notifications(None, tmp_path, webhook=[webhook_entry(hook.url, timeout=0.5)]))
        notifier.start()
        with caplog.at_level(logging.WARNING, logger="quorvel.service"):
            for kind in ("opened", "closed", "opened"):
                notifier.alarm(MODEL_ID, "v1", alarm_event(kind), NOW)
            assert hook.held.wait(WAIT_S)
            notifier.stop(grace_s=0)
    status = notifier.status()
    assert (status["failed"], status["unsent"], status["queued"]) == (1, 2, 0) and len(hook.requests) == 1
    assert "notifications to webhook http://127.0.0.1:" in caplog.text and "2 events not sent at the stop" in caplog.text


@pytest.mark.parametrize(
    "kind, models, events, told",
    [
        ("opened", None, None, "alarm_opened"),
        ("closed", None, None, "alarm_closed"),
        ("point_changed", None, None, "alarm_point_changed"),
        ("updated", None, None, None),  # one sample more of the same alarm is no news
        ("opened", ["4357"], None, None),  # another model's receiver
        ("closed", None, ["alarm_opened"], None),  # a receiver of openings only
    ],
)
def test_each_receiver_is_sent_its_models_and_events(tmp_path, kind, models, events, told):
    entry = webhook_entry("http://127.0.0.1:9/x")
    entry.update({k: v for k, v in (("models", models), ("events", events)) if v is not None})
    cfg_models = [{"id": m, "period": 300, "interval": 60} for m in (MODEL_ID, "4357")]
    notifier = Notifier(notifications(cfg_models, tmp_path, webhook=[entry]))  # not started: events stay queued
    notifier.alarm(MODEL_ID, "v1", alarm_event(kind), NOW)
    queued = list(notifier.channels[0]._queue)
    assert [e["event"] for e in queued] == ([told] if told else [])
    if told:
        (event,) = queued
        assert event["alarm"]["top_points"][0]["max_contribution"] is None  # NaN as null: valid JSON
        json.dumps(event, allow_nan=False)


def test_a_point_change_s_subject_names_the_point_that_took_over():
    from quorvel_services.service.notifications import _subject

    alarm = {"start": "2020-06-11 10:00:00", "closed": None, "point": "TI1004",
             "top_points": [{"point": "LI1006", "flagged": 40}]}
    subject = _subject({"model_id": MODEL_ID, "event": "alarm_point_changed", "alarm": alarm})
    assert subject.endswith("point changed, now TI1004") and "LI1006" not in subject


def test_faults_are_told_when_they_begin_and_end_not_at_every_run(tmp_path):
    from quorvel_services.service.scheduler import ModelStatus

    notifier = Notifier(notifications(None, tmp_path, webhook=[webhook_entry("http://127.0.0.1:9/x")]))
    status = ModelStatus(MODEL_ID, version="v1")
    states = ["waiting", "fault", "fault", "fault", "ok", "ok", "fault", "ok"]
    for k, state in enumerate(states):
        status.state, status.last_error = state, (f"historian slow: run {k}" if state == "fault" else None)
        notifier.observe(status, NOW + dt.timedelta(minutes=5 * k))
    queued = list(notifier.channels[0]._queue)
    assert [(e["event"], e["time"][-8:-3]) for e in queued] == [
        ("fault", "21:05"), ("fault_resolved", "21:20"), ("fault", "21:30"), ("fault_resolved", "21:35")]
    assert queued[1]["fault"]["reason"] == "historian slow: run 1" and queued[1]["fault"]["since"].endswith("21:05:00")


@pytest.mark.parametrize(
    "server_tls, password, starttls, sent, failed, attempts_logged",
    [
        (True, PASSWORD, True, 1, 0, 0),
        (True, "wrong-password-1357", True, 0, 1, 1),  # a refused login is not tried again
        (False, PASSWORD, True, 0, 1, 1),  # no STARTTLS offered: nothing is sent in the clear
    ],
)
def test_e_mail_over_starttls_with_the_login_from_settings(tmp_path, monkeypatch, caplog, server_tls, password,
                                                           starttls, sent, failed, attempts_logged):
    monkeypatch.setenv("QUORVEL_SMTP_USER", USER)
    monkeypatch.setenv("QUORVEL_SMTP_PASSWORD", password)
    with smtp_server(tmp_path, tls=server_tls) as (port, ca_file, mails):
        entry = {"host": "127.0.0.1", "port": port, "ca_file": str(ca_file), "from": "quorvel@plant.example",
                 "to": ["a@plant.example", "b@plant.example"], "retries": 2, "backoff": 0.01, "timeout": 10}
        cfg = notifications(None, tmp_path, email=[entry])
        assert password not in repr(cfg)
        notifier = Notifier(cfg)
        notifier.start()
        with caplog.at_level(logging.DEBUG, logger="quorvel.service"):
            notifier.alarm(MODEL_ID, "v1", alarm_event("closed"), NOW)
            notifier.stop()
        status = notifier.status()
        assert (status["sent"], status["failed"]) == (sent, failed)
        if sent:
            (rcpts, mail), = mails
            assert rcpts == ["a@plant.example", "b@plant.example"]
            assert mail["Subject"] == f"[quorvel] model {MODEL_ID}: alarm of 2020-06-11 20:44:00 closed at 2020-06-11 20:55:00"
            assert "DCS1:TI1003.PV: 3, 30.25, -" in mail.get_content()
    assert len([r for r in caplog.records if "not delivered" in r.getMessage()]) == attempts_logged
    assert password not in caplog.text and password not in json.dumps(status)


# ---------------------------------------------------------------- configuration


@pytest.mark.parametrize(
    "table, settings, message",
    [
        ({"webhook": [{"url": "http://h/x"}]}, {}, "needs the secret its requests are signed with: set QUORVEL_WEBHOOK_SECRET"),
        ({"webhook": [{"url": "http://h/x", "secret": SECRET, "secret_setting": "S"}]}, {}, "gives secret and secret_setting"),
        ({"webhook": [{"url": "ftp://h/x", "secret": SECRET}]}, {}, "webhook[0].url must be an http:// or https:// URL"),
        ({"webhook": [{"url": f"https://u:{SECRET}@h/x", "secret": SECRET}]}, {}, "must not carry a user or password"),
        ({"webhook": [{"url": "http://h/x", "secret": SECRET, "models": [77]}]}, {}, "names models that are not configured: 77"),
        ({"webhook": [{"url": "http://h/x", "secret": SECRET, "events": ["alarm"]}]}, {}, "events must be a list of events"),
        ({"webhook": [{"url": "http://h/x", "secret": SECRET, "retries": -1}]}, {}, "retries must be a whole number"),
        ({"webhook": {"url": "http://h/x"}}, {}, "must be a list of tables ([[notifications.webhook]])"),
        ({"queue": 0}, {}, "notifications.queue must be a whole number of at least 1"),
        ({"sms": []}, {}, "notifications.sms is not a setting"),
        ({"email": [{"host": "m", "from": "q@p", "to": ["a@p"], "starttls": False}]}, {"QUORVEL_SMTP_USER": USER,
         "QUORVEL_SMTP_PASSWORD": PASSWORD}, "which it does only after starttls"),
        ({"email": [{"host": "m", "from": "q@p", "to": ["a@p"]}]}, {"QUORVEL_SMTP_USER": USER},
         "but QUORVEL_SMTP_PASSWORD is not set"),
        ({"email": [{"host": "m", "from": "q@p", "to": []}]}, {}, "email[0].to must be a list of addresses"),
        ({"email": [{"from": "q@p", "to": ["a@p"]}]}, {}, "email[0].host is required"),
    ],
)
def test_a_wrong_notifications_table_is_one_line_naming_the_key(tmp_path, monkeypatch, table, settings, message):
    for name, value in settings.items():
        monkeypatch.setenv(name, value)
    with pytest.raises(ConfigError) as caught:
        notifications(None, tmp_path, **table)
    assert message in str(caught.value)
    assert SECRET not in str(caught.value) and PASSWORD not in str(caught.value)


def test_the_secrets_and_the_url_path_stay_out_of_reprs(tmp_path, monkeypatch):
    monkeypatch.setenv("QUORVEL_SMTP_USER", USER)
    monkeypatch.setenv("QUORVEL_SMTP_PASSWORD", PASSWORD)
    cfg = notifications(None, tmp_path, webhook=[webhook_entry("https://hooks.example/services/path-token-abc")],
                        email=[{"host": "m", "from": "q@p", "to": ["a@p"]}])
    notifier = Notifier(cfg)
    shown = repr(cfg) + repr(notifier) + json.dumps(notifier.status())
    assert SECRET not in shown and PASSWORD not in shown and "path-token" not in shown
    assert "webhook https://hooks.example:443" in shown and "e-mail via m:587" in shown
    assert cfg.receivers[0].secret == SECRET and cfg.receivers[1].password == PASSWORD
    assert NotificationsConfig().receivers == () and Notifier(None).status()["dropped"] == 0


def test_a_service_without_receivers_starts_and_stops_its_notifier(tmp_path):
    notifier = Notifier(None)
    notifier.start()
    notifier.observe(type("Status", (), {"model_id": MODEL_ID, "version": "v1", "state": "fault",
                                         "last_error": "historian slow: x", "last_scored": None})(), NOW)
    notifier.stop()
    assert notifier.status() == {"receivers": [], "queued": 0, "sent": 0, "retried": 0, "failed": 0, "dropped": 0,
                                 "unsent": 0}
