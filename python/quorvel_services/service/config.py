"""The service's TOML configuration: models, historian, stores, listening
address, API token.

::

    [service]
    host = "127.0.0.1"          # address to listen on
    port = 8700
    max_catchup = 86400         # seconds of missed history scored after downtime
    max_clock_step = 7200       # seconds the clock may jump ahead of the elapsed time
    refresh = 10                # seconds between dashboard refreshes
    token_hash = "scrypt:..."   # optional: the API token's salted hash (serve --hash-token)
    allowed_hosts = ["quorvel.plant.example"]  # names the page may be reached by
    max_missing = 0.5           # share of a model's columns a sample may miss and still be scored

    [historian]                 # optional: otherwise the QUORVEL_HISTORIAN_* settings
    host = "historian.plant.example"
    timeout = 10

    [history]                   # optional: history files instead of the historian
    source = "history/"         #   a CSV/Parquet file or a directory of them ("historian": the default)

    [stores]                    # optional: otherwise MORVAIN_STORE and QUORVEL_RESULTS
    models = "models.sqlite"
    results = "results.sqlite"

    [[models]]
    id = 4356
    version = "v-2020-06-10 10:49:08"   # optional: the newest stored version
    period = 300                # seconds between runs
    interval = 60               # seconds between samples
    window = 3600               # seconds scored by one call (and at the first run)
    start = "2020-06-11 08:43:34"       # optional: first sample of a new model
    delay = 0                   # seconds the historian needs to have a sample
    stale = 60                  # samples of one unchanged value that make a point stale (default an hour's)
    max_missing = 0.25          # optional: this model's share, else service.max_missing
    alarm = { above = 3, of = 5, clear = 5 }

    [notifications]             # optional: see docs/service.md
    queue = 100                 # events waiting per receiver; more are dropped and counted
    [[notifications.webhook]]   # signed JSON POSTs; the secret from QUORVEL_WEBHOOK_SECRET
    url = "https://alarms.plant.example/quorvel"
    [[notifications.email]]     # STARTTLS; login from QUORVEL_SMTP_USER / _PASSWORD
    host = "smtp.plant.example"
    from = "quorvel@plant.example"
    to = ["shift-lead@plant.example"]

Relative store paths are taken from the folder of the configuration file.
The token itself is never written in the file: only its hash, so the file
can be read by the operators without giving them the right to acknowledge.
"""

from __future__ import annotations

import math
import os
import sys
from dataclasses import dataclass, field
from datetime import datetime
from pathlib import Path
from typing import Any, Mapping, Optional, Union

from quorvel_services.errors import InputError, NotFoundError
from quorvel_services.monitoring.quality import MIN_QUALITY_SAMPLES
from quorvel_services.monitoring.partial import MAX_MISSING_SHARE, check_max_missing
from quorvel_services.monitoring.alarms import DEFAULT_ABOVE, DEFAULT_CLEAR, DEFAULT_OF, DEFAULT_SWITCH, AlarmRule
from quorvel_services.service import tokens
from quorvel_services import plant_time

if sys.version_info >= (3, 11):
    import tomllib
else:  # pragma: no cover - older interpreters
    import tomli as tomllib

__all__ = [
    "DEFAULT_HOST",
    "DEFAULT_MAX_CATCHUP_S",
    "DEFAULT_MAX_CLOCK_STEP_S",
    "DEFAULT_PORT",
    "AlarmRule",
    "ConfigError",
    "EmailConfig",
    "NOTIFICATION_EVENTS",
    "NotificationsConfig",
    "WebhookConfig",
    "ModelConfig",
    "ServiceConfig",
    "load_config",
    "parse_config",
]

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8700
#: A day: after a night's outage the service fills the night, but a service
#: that was off for a month does not stall for hours scoring all of it.
DEFAULT_MAX_CATCHUP_S = 86400
DEFAULT_REFRESH_S = 10
#: Two hours: a daylight-saving change (one hour) and a time server's
#: correction at start-up are believed; a clock set a day or years ahead
#: is not, and neither are results stored that far ahead of the clock.
DEFAULT_MAX_CLOCK_STEP_S = 7200
#: An hour: a measured value that stays exactly the same for an hour of
#: samples, while the process it measures is scored as running, is held by
#: the historian or a frozen instrument rather than measured; a value that
#: is only quantised (a valve at its stop, a counter) can be given a longer
#: `stale`, or 0.
DEFAULT_STALE_S = 3600



class ConfigError(InputError):
    """The configuration cannot be used; the message names the key."""


@dataclass(frozen=True)
class ModelConfig:
    model_id: str
    version: Optional[str]  #: None: the newest stored version, looked up at each run
    period_s: int
    interval_s: int
    window_s: int
    start: Optional[datetime] = None
    delay_s: int = 0
    alarm: AlarmRule = field(default_factory=AlarmRule)
    #: samples of one unchanged value after which a point is stale (None: an
    #: hour of samples, DEFAULT_STALE_S; 0: never)
    stale_samples: Optional[int] = None
    #: the share of the model's columns a sample may miss and still be scored,
    #: its missing values estimated (status "partial"); past it "missing"
    max_missing: float = MAX_MISSING_SHARE

    @property
    def window_samples(self) -> int:
        return self.window_s // self.interval_s

    @property
    def stale_after(self) -> int:
        """Samples of one unchanged value after which a point is stale; 0: never."""
        if self.stale_samples is not None:
            return self.stale_samples
        return max(MIN_QUALITY_SAMPLES, math.ceil(DEFAULT_STALE_S / self.interval_s))


#: The events a receiver of notifications can be sent (all by default).
NOTIFICATION_EVENTS = ("alarm_opened", "alarm_point_changed", "alarm_closed", "fault", "fault_resolved")
#: Events waiting per receiver: a period brings a few per model, so a
#: receiver down for an hour fills it only with dozens of models.
DEFAULT_NOTIFY_QUEUE = 100
#: Seconds per connection step of one attempt (like the historian's).
DEFAULT_NOTIFY_TIMEOUT_S = 10.0
#: Tries after the first; with the back-off doubling from 5 s, the last
#: one is about 35 s after the first, past a receiver's restart.
DEFAULT_NOTIFY_RETRIES = 3
DEFAULT_NOTIFY_BACKOFF_S = 5.0
WEBHOOK_SECRET_SETTING = "QUORVEL_WEBHOOK_SECRET"
SMTP_USER_SETTING = "QUORVEL_SMTP_USER"
SMTP_PASSWORD_SETTING = "QUORVEL_SMTP_PASSWORD"


@dataclass(frozen=True)
class Receiver:
    """What every receiver of notifications has: the models and events it
    is sent (None: all models), and how a failed attempt is tried again."""

    models: Optional[tuple] = None
    events: tuple = NOTIFICATION_EVENTS
    timeout_s: float = DEFAULT_NOTIFY_TIMEOUT_S
    retries: int = DEFAULT_NOTIFY_RETRIES
    backoff_s: float = DEFAULT_NOTIFY_BACKOFF_S
    ca_file: Optional[Path] = None  #: certificates to trust for TLS, else the system's

    def wants(self, model_id: str, event: str) -> bool:
        return event in self.events and (self.models is None or model_id in self.models)


@dataclass(frozen=True)
class WebhookConfig(Receiver):
    #: the URL may carry a token in its path (many chat services' hooks do):
    #: it is shown and logged only as scheme://host:port (`where`)
    url: str = field(default="", repr=False)
    secret: str = field(default="", repr=False)

    @property
    def where(self) -> str:
        from urllib.parse import urlsplit

        parts = urlsplit(self.url)
        port = parts.port or (443 if parts.scheme == "https" else 80)
        return f"webhook {parts.scheme}://{parts.hostname}:{port}"


@dataclass(frozen=True)
class EmailConfig(Receiver):
    host: str = ""
    port: int = 587
    starttls: bool = True
    sender: str = ""
    to: tuple = ()
    user: Optional[str] = None
    password: Optional[str] = field(default=None, repr=False)

    @property
    def where(self) -> str:
        return f"e-mail via {self.host}:{self.port}"


@dataclass(frozen=True)
class NotificationsConfig:
    receivers: tuple = ()
    queue: int = DEFAULT_NOTIFY_QUEUE


@dataclass(frozen=True)
class ServiceConfig:
    models: tuple
    host: str = DEFAULT_HOST
    port: int = DEFAULT_PORT
    max_catchup_s: int = DEFAULT_MAX_CATCHUP_S
    max_clock_step_s: int = DEFAULT_MAX_CLOCK_STEP_S
    refresh_s: int = DEFAULT_REFRESH_S
    #: The API token's stored form (see service.tokens), or None: no token.
    token_hash: Optional[str] = field(default=None, repr=False)
    allowed_hosts: tuple = ()
    historian_host: Optional[str] = None
    historian_timeout_s: Optional[float] = None
    #: worker processes reading the historian's answers (QUORVEL_HISTORIAN_PROCESSES), None: the setting's
    historian_processes: Optional[int] = None
    models_store: Optional[Path] = None
    results_store: Optional[Path] = None
    #: where the history comes from: None, the historian; else a history file
    #: or a directory of them ([history] source)
    source: Optional[Path] = None
    notifications: NotificationsConfig = field(default_factory=NotificationsConfig)

    def model(self, model_id: str) -> ModelConfig:
        for model in self.models:
            if model.model_id == model_id:
                return model
        raise NotFoundError(f"model {model_id} is not in the service's configuration")


def load_config(path: Union[str, os.PathLike]) -> ServiceConfig:
    """The configuration in the TOML file `path`; ConfigError if unusable."""
    path = Path(path)
    try:
        with open(path, "rb") as file:
            raw = tomllib.load(file)
    except OSError as exc:
        raise ConfigError(f"cannot read the configuration {path}: {exc.strerror or exc}") from None
    except tomllib.TOMLDecodeError as exc:
        raise ConfigError(f"{path} is not valid TOML: {exc}") from None
    return parse_config(raw, base=path.resolve().parent, source=str(path))


def _token_hash(service: Mapping, source: str) -> Optional[str]:
    """The stored form of the token: service.token_hash, or the older
    service.token_sha256 (a bare SHA-256, still read)."""
    if "token_hash" in service and "token_sha256" in service:
        raise ConfigError(f"{source}: give service.token_hash or service.token_sha256, not both")
    if "token_hash" in service:
        token = service["token_hash"]
        # the value is not echoed: someone may have put the token itself here
        if not isinstance(token, str) or not (tokens.is_stored_form(token) or tokens.is_legacy(token)):
            raise ConfigError(f"{source}: service.token_hash must be what quorvel-monitor serve --hash-token prints")
        return token.lower()
    token = service.get("token_sha256")
    if token is not None and (not isinstance(token, str) or not tokens.is_legacy(token)):
        raise ConfigError(
            f"{source}: service.token_sha256 must be the 64 hexadecimal digits of the token's SHA-256"
            " (quorvel-monitor serve --hash-token makes a service.token_hash instead)"
        )
    return token.lower() if token is not None else None


def parse_config(raw: Mapping[str, Any], *, base: Path, source: str = "the configuration") -> ServiceConfig:
    reader = _Reader(source)
    reader.only(raw, "", {"service", "historian", "history", "stores", "models", "notifications"})
    service = reader.table(raw, "service")
    reader.only(service, "service", {"host", "port", "max_catchup", "max_clock_step", "refresh", "token_hash", "token_sha256", "allowed_hosts",
                                     "max_missing"})
    historian = reader.table(raw, "historian")
    reader.only(historian, "historian", {"host", "timeout", "processes"})
    stores = reader.table(raw, "stores")
    reader.only(stores, "stores", {"models", "results"})
    history = reader.table(raw, "history")
    reader.only(history, "history", {"source"})
    # the historian's name, as run and backfill take it, or a path from the file's folder
    # (not named `source`, which names the file in the messages below)
    history_source = reader.text(history, "history", "source", "historian")
    history_source = None if history_source == "historian" else reader.path(history, "history", "source", base)

    entries = raw.get("models")
    if not isinstance(entries, list) or not entries:
        raise ConfigError(f"{source}: [[models]] must list at least one model")
    max_missing = reader.share(service, "service", "max_missing", MAX_MISSING_SHARE)
    models = tuple(reader.model(entry, f"models[{k}]", max_missing) for k, entry in enumerate(entries))
    seen = set()
    for k, model in enumerate(models):
        if model.model_id in seen:
            raise ConfigError(f"{source}: models[{k}].id {model.model_id!r} is configured twice")
        seen.add(model.model_id)

    token = _token_hash(service, source)
    allowed = service.get("allowed_hosts", [])
    if not isinstance(allowed, list) or not all(isinstance(h, str) and h.strip() for h in allowed):
        raise ConfigError(f"{source}: service.allowed_hosts must be a list of host names")
    return ServiceConfig(
        models=models,
        allowed_hosts=tuple(h.strip().lower() for h in allowed),
        host=reader.text(service, "service", "host", DEFAULT_HOST),
        port=reader.integer(service, "service", "port", DEFAULT_PORT, low=0, high=65535),
        max_catchup_s=reader.integer(service, "service", "max_catchup", DEFAULT_MAX_CATCHUP_S, low=0),
        max_clock_step_s=reader.integer(service, "service", "max_clock_step", DEFAULT_MAX_CLOCK_STEP_S, low=1),
        refresh_s=reader.integer(service, "service", "refresh", DEFAULT_REFRESH_S, low=1),
        token_hash=token,
        historian_host=reader.text(historian, "historian", "host", None),
        historian_timeout_s=reader.number(historian, "historian", "timeout", None),
        historian_processes=reader.integer(historian, "historian", "processes", None, low=0, high=64),
        models_store=reader.path(stores, "stores", "models", base),
        results_store=reader.path(stores, "stores", "results", base),
        source=history_source,
        notifications=_notifications(reader, reader.table(raw, "notifications"), models, base),
    )


class _Reader:
    """Typed look-ups that say which key of which file was wrong."""

    def __init__(self, source: str):
        self.source = source

    def fail(self, where: str, what: str) -> ConfigError:
        return ConfigError(f"{self.source}: {where} {what}")

    def only(self, table: Mapping, where: str, allowed: set) -> None:
        for key in table:
            if key not in allowed:
                name = f"{where}.{key}" if where else key
                raise self.fail(name, f"is not a setting (known here: {', '.join(sorted(allowed))})")

    def table(self, raw: Mapping, key: str) -> Mapping:
        value = raw.get(key, {})
        if not isinstance(value, dict):
            raise self.fail(key, "must be a table")
        return value

    def text(self, table: Mapping, where: str, key: str, default):
        value = table.get(key, default)
        if value is not default and (not isinstance(value, str) or not value.strip()):
            raise self.fail(f"{where}.{key}", "must be a non-empty text")
        return value

    def integer(self, table: Mapping, where: str, key: str, default, *, low: int, high: Optional[int] = None):
        value = table.get(key, default)
        if value is default and default is None:
            return None
        if isinstance(value, bool) or not isinstance(value, int) or value < low or (high is not None and value > high):
            span = f"from {low} to {high}" if high is not None else f"of at least {low}"
            raise self.fail(f"{where}.{key}", f"must be a whole number {span}, got {value!r}")
        return value

    def number(self, table: Mapping, where: str, key: str, default):
        value = table.get(key, default)
        if value is default:
            return value
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) or value <= 0:
            raise self.fail(f"{where}.{key}", f"must be a positive number of seconds, got {value!r}")
        return float(value)

    def share(self, table: Mapping, where: str, key: str, default: float) -> float:
        """A share of a model's columns (monitoring.partial.check_max_missing)."""
        if key not in table:
            return default
        try:
            return check_max_missing(table[key], f"{where}.{key}")
        except ValueError as exc:
            raise ConfigError(f"{self.source}: {exc}") from None

    def path(self, table: Mapping, where: str, key: str, base: Path) -> Optional[Path]:
        value = self.text(table, where, key, None)
        return None if value is None else (base / Path(value).expanduser())

    def model(self, entry, where: str, max_missing: float = MAX_MISSING_SHARE) -> ModelConfig:
        if not isinstance(entry, dict):
            raise self.fail(where, "must be a table")
        self.only(entry, where, {"id", "version", "period", "interval", "window", "start", "delay", "alarm",
                                 "stale", "max_missing"})
        model_id = entry.get("id")
        if isinstance(model_id, bool) or not isinstance(model_id, (int, str)) or str(model_id).strip() == "":
            raise self.fail(f"{where}.id", "must be a model id (a number or a text)")
        version = self.text(entry, where, "version", None)
        period = self.integer(entry, where, "period", None, low=1)
        interval = self.integer(entry, where, "interval", None, low=1)
        for key, value in (("period", period), ("interval", interval)):
            if value is None:
                raise self.fail(f"{where}.{key}", "is required (seconds)")
        window = self.integer(entry, where, "window", period, low=1)
        if window < interval:
            raise self.fail(f"{where}.window", f"({window} s) is shorter than one sample interval ({interval} s)")
        start = entry.get("start")
        if start is not None:
            if isinstance(start, str):
                try:
                    start = plant_time.parse(start)
                except plant_time.PlantTimeError:
                    raise self.fail(f"{where}.start", f"must be a time \"YYYY-MM-DD HH:MM:SS\", got {start!r}") from None
            elif not isinstance(start, datetime) or start.tzinfo is not None:
                raise self.fail(f"{where}.start", "must be a local time \"YYYY-MM-DD HH:MM:SS\"")
        delay = self.integer(entry, where, "delay", 0, low=0)
        stale = self.integer(entry, where, "stale", None, low=0)
        if stale is not None and 0 < stale < MIN_QUALITY_SAMPLES:
            raise self.fail(f"{where}.stale", f"must be 0 (never) or at least {MIN_QUALITY_SAMPLES} samples, got {stale}")
        alarm = entry.get("alarm", {})
        if not isinstance(alarm, dict):
            raise self.fail(f"{where}.alarm", "must be a table, for example { above = 3, of = 5, clear = 5 }")
        self.only(alarm, f"{where}.alarm", {"above", "of", "clear", "switch"})
        rule = AlarmRule(
            above=self.integer(alarm, f"{where}.alarm", "above", DEFAULT_ABOVE, low=1),
            of=self.integer(alarm, f"{where}.alarm", "of", DEFAULT_OF, low=1),
            clear=self.integer(alarm, f"{where}.alarm", "clear", DEFAULT_CLEAR, low=1),
            switch=self.integer(alarm, f"{where}.alarm", "switch", DEFAULT_SWITCH, low=1),
        )
        if rule.above > rule.of:
            raise self.fail(f"{where}.alarm", f"asks for {rule.above} of the last {rule.of} samples, more than there are")
        return ModelConfig(
            model_id=str(model_id),
            version=version,
            period_s=period,
            interval_s=interval,
            window_s=window,
            start=start,
            delay_s=delay,
            alarm=rule,
            stale_samples=stale,
            max_missing=self.share(entry, where, "max_missing", max_missing),
        )


def _secret(table: Mapping, where: str, key: str, setting_key: str, default_setting: str, reader: "_Reader"):
    """A secret given in the file under `key`, else the setting named by
    `setting_key` (default `default_setting`); never echoed in a message."""
    import morvain.settings

    name = reader.text(table, where, setting_key, default_setting)
    if key in table:
        if setting_key in table:
            raise reader.fail(where, f"gives {key} and {setting_key}; give one")
        value = table[key]
        if not isinstance(value, str) or not value:
            raise reader.fail(f"{where}.{key}", "must be a non-empty text")
        return value, name
    return morvain.settings.setting(name), name


def _receiver(reader: "_Reader", entry, where: str, keys: set, models: tuple, base: Path) -> dict:
    """The keys every receiver shares, checked."""
    if not isinstance(entry, dict):
        raise reader.fail(where, "must be a table")
    reader.only(entry, where, keys | {"models", "events", "timeout", "retries", "backoff", "ca_file"})
    chosen = None
    if "models" in entry:
        ids = entry["models"]
        known = {m.model_id for m in models}
        if not isinstance(ids, list) or not ids or any(isinstance(i, bool) or not isinstance(i, (int, str))
                                                       for i in ids):
            raise reader.fail(f"{where}.models", "must be a list of model ids (leave it out for every model)")
        chosen = tuple(str(i) for i in ids)
        unknown = [i for i in chosen if i not in known]
        if unknown:
            raise reader.fail(f"{where}.models", f"names models that are not configured: {', '.join(unknown)}")
    events = entry.get("events", list(NOTIFICATION_EVENTS))
    if not isinstance(events, list) or not events or not all(e in NOTIFICATION_EVENTS for e in events):
        raise reader.fail(f"{where}.events", f"must be a list of events out of {', '.join(NOTIFICATION_EVENTS)}")
    timeout = reader.number(entry, where, "timeout", DEFAULT_NOTIFY_TIMEOUT_S)
    backoff = reader.number(entry, where, "backoff", DEFAULT_NOTIFY_BACKOFF_S)
    return dict(
        models=chosen,
        events=tuple(e for e in NOTIFICATION_EVENTS if e in events),
        timeout_s=timeout,
        retries=reader.integer(entry, where, "retries", DEFAULT_NOTIFY_RETRIES, low=0, high=20),
        backoff_s=backoff,
        ca_file=reader.path(entry, where, "ca_file", base),
    )


def _webhook(reader: "_Reader", entry, where: str, models: tuple, base: Path) -> WebhookConfig:
    from urllib.parse import urlsplit

    shared = _receiver(reader, entry, where, {"url", "secret", "secret_setting"}, models, base)
    url = entry.get("url")
    # the URL is not echoed: its path may be a token
    try:
        parts = urlsplit(url) if isinstance(url, str) else None
        _ = parts is not None and parts.port  # a port that is no number raises
    except ValueError:
        parts = None
    if parts is None or parts.scheme not in ("http", "https") or not parts.hostname:
        raise reader.fail(f"{where}.url", "must be an http:// or https:// URL with a host")
    if parts.username is not None or parts.password is not None:
        raise reader.fail(f"{where}.url", "must not carry a user or password; the receiver checks the signature")
    secret, name = _secret(entry, where, "secret", "secret_setting", WEBHOOK_SECRET_SETTING, reader)
    if not secret:
        raise reader.fail(where, f"needs the secret its requests are signed with: set {name}, or give secret")
    return WebhookConfig(url=url, secret=secret, **shared)


def _email(reader: "_Reader", entry, where: str, models: tuple, base: Path) -> EmailConfig:
    keys = {"host", "port", "starttls", "from", "to", "user_setting", "password_setting"}
    shared = _receiver(reader, entry, where, keys, models, base)
    host = reader.text(entry, where, "host", None)
    if host is None:
        raise reader.fail(f"{where}.host", "is required (the SMTP server)")
    sender = reader.text(entry, where, "from", None)
    if sender is None or "@" not in sender:
        raise reader.fail(f"{where}.from", "must be the sender's address")
    to = entry.get("to")
    if not isinstance(to, list) or not to or not all(isinstance(a, str) and "@" in a for a in to):
        raise reader.fail(f"{where}.to", "must be a list of addresses")
    if any(c in a for a in [sender, *to] for c in "\r\n"):
        raise reader.fail(where, "has an address with a line break")
    starttls = entry.get("starttls", True)
    if not isinstance(starttls, bool):
        raise reader.fail(f"{where}.starttls", "must be true or false")
    import morvain.settings

    user_name = reader.text(entry, where, "user_setting", SMTP_USER_SETTING)
    user = morvain.settings.setting(user_name)
    password_name = reader.text(entry, where, "password_setting", SMTP_PASSWORD_SETTING)
    password = morvain.settings.setting(password_name) if user else None
    if user and not password:
        raise reader.fail(where, f"logs in as the user of {user_name}, but {password_name} is not set")
    if user and not starttls:
        raise reader.fail(where, f"logs in (the user of {user_name} is set), which it does only after starttls")
    return EmailConfig(
        host=host,
        port=reader.integer(entry, where, "port", 587, low=1, high=65535),
        starttls=starttls,
        sender=sender,
        to=tuple(to),
        user=user or None,
        password=(password or None) if user else None,
        **shared,
    )


def _notifications(reader: "_Reader", table: Mapping, models: tuple, base: Path) -> NotificationsConfig:
    """[notifications]: the queue length, [[notifications.webhook]] and [[notifications.email]]."""
    reader.only(table, "notifications", {"queue", "webhook", "email"})
    receivers = []
    for key, make in (("webhook", _webhook), ("email", _email)):
        entries = table.get(key, [])
        if not isinstance(entries, list):
            raise reader.fail(f"notifications.{key}", f"must be a list of tables ([[notifications.{key}]])")
        receivers += [make(reader, entry, f"notifications.{key}[{k}]", models, base) for k, entry in enumerate(entries)]
    return NotificationsConfig(
        receivers=tuple(receivers),
        queue=reader.integer(table, "notifications", "queue", DEFAULT_NOTIFY_QUEUE, low=1),
    )
