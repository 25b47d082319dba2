"""The service's TOML configuration: models, historian, stores, listening
address, API token.

::

    [service]
    host = "127.0.0.1"          # address to listen on
    port = 8700
    max_catchup = 86400         # seconds of missed history scored after downtime
    refresh = 10                # seconds between dashboard refreshes
    token_hash = "scrypt:..."   # optional: the API token's salted hash (serve --hash-token)
    allowed_hosts = ["quorvel.plant.example"]  # names the page may be reached by

    [historian]                 # optional: otherwise the QUORVEL_HISTORIAN_* settings
    host = "historian.plant.example"
    timeout = 10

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
    alarm = { above = 3, of = 5, clear = 5 }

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
from quorvel_services.service import tokens
from quorvel_services import plant_time

if sys.version_info >= (3, 11):
    import tomllib
else:  # pragma: no cover - older interpreters
    import tomli as tomllib

__all__ = [
    "DEFAULT_HOST",
    "DEFAULT_MAX_CATCHUP_S",
    "DEFAULT_PORT",
    "AlarmRule",
    "ConfigError",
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



class ConfigError(InputError):
    """The configuration cannot be used; the message names the key."""


@dataclass(frozen=True)
class AlarmRule:
    """An alarm opens when `above` of the last `of` scored samples are above
    the limit, and closes after `clear` normal samples in a row."""

    above: int = 3
    of: int = 5
    clear: int = 5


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

    @property
    def window_samples(self) -> int:
        return self.window_s // self.interval_s


@dataclass(frozen=True)
class ServiceConfig:
    models: tuple
    host: str = DEFAULT_HOST
    port: int = DEFAULT_PORT
    max_catchup_s: int = DEFAULT_MAX_CATCHUP_S
    refresh_s: int = DEFAULT_REFRESH_S
    #: The API token's stored form (see service.tokens), or None: no token.
    token_hash: Optional[str] = field(default=None, repr=False)
    allowed_hosts: tuple = ()
    historian_host: Optional[str] = None
    historian_timeout_s: Optional[float] = None
    models_store: Optional[Path] = None
    results_store: Optional[Path] = None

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
    reader.only(raw, "", {"service", "historian", "stores", "models"})
    service = reader.table(raw, "service")
    reader.only(service, "service", {"host", "port", "max_catchup", "refresh", "token_hash", "token_sha256", "allowed_hosts"})
    historian = reader.table(raw, "historian")
    reader.only(historian, "historian", {"host", "timeout"})
    stores = reader.table(raw, "stores")
    reader.only(stores, "stores", {"models", "results"})

    entries = raw.get("models")
    if not isinstance(entries, list) or not entries:
        raise ConfigError(f"{source}: [[models]] must list at least one model")
    models = tuple(reader.model(entry, f"models[{k}]") for k, entry in enumerate(entries))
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
        refresh_s=reader.integer(service, "service", "refresh", DEFAULT_REFRESH_S, low=1),
        token_hash=token,
        historian_host=reader.text(historian, "historian", "host", None),
        historian_timeout_s=reader.number(historian, "historian", "timeout", None),
        models_store=reader.path(stores, "stores", "models", base),
        results_store=reader.path(stores, "stores", "results", base),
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

    def path(self, table: Mapping, where: str, key: str, base: Path) -> Optional[Path]:
        value = self.text(table, where, key, None)
        return None if value is None else (base / Path(value).expanduser())

    def model(self, entry, where: str) -> ModelConfig:
        if not isinstance(entry, dict):
            raise self.fail(where, "must be a table")
        self.only(entry, where, {"id", "version", "period", "interval", "window", "start", "delay", "alarm"})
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
        alarm = entry.get("alarm", {})
        if not isinstance(alarm, dict):
            raise self.fail(f"{where}.alarm", "must be a table, for example { above = 3, of = 5, clear = 5 }")
        self.only(alarm, f"{where}.alarm", {"above", "of", "clear"})
        rule = AlarmRule(
            above=self.integer(alarm, f"{where}.alarm", "above", 3, low=1),
            of=self.integer(alarm, f"{where}.alarm", "of", 5, low=1),
            clear=self.integer(alarm, f"{where}.alarm", "clear", 5, low=1),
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
        )
