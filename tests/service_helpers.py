"""Shared pieces of the monitoring service tests: the demo plant with its
trained model, and a service over it.

quorvel always asks a historian on port 9000, so every test that serves
one takes an address of its own from helpers.free_host. The service's own
server listens on a free port.
"""

from __future__ import annotations

import contextlib
import os
import threading
from datetime import datetime, timedelta
from pathlib import Path

import pytest

from quorvel_standins import demo
from quorvel_standins.historian import running_historian
from quorvel_services.service.clock import ManualClock
from quorvel_services.service.config import parse_config
from quorvel_services.service.runner import Service

MODEL_ID = str(demo.MODEL_ID)
DAY_START = datetime(2020, 6, 11, 8, 43, 34)
DAY_END = datetime(2020, 6, 12, 8, 43, 34)
BIAS_START = datetime(2020, 6, 11, 20, 43, 34)
BIAS_POINT = "DCS1:TI1003.PV"
TOKEN = "correct horse battery staple"


def make_plant(folder: Path) -> Path:
    """The demo's plant store and model store in `folder` (quietly)."""
    folder.mkdir(parents=True, exist_ok=True)
    with contextlib.redirect_stdout(None):
        demo.ensure_plant_data(folder, 2020, False)
        demo.ensure_model(folder)
    return folder


HISTORIAN_SETTINGS = ("QUORVEL_HISTORIAN_HOST", "QUORVEL_HISTORIAN_TIMEOUT", "QUORVEL_HISTORIAN_PROCESSES")


@contextlib.contextmanager
def settings_restored():
    """The service puts its historian settings into the environment, where
    quorvel reads them; they are put back as they were afterwards, so that
    no later test meets them."""
    saved = {name: os.environ.get(name) for name in HISTORIAN_SETTINGS}
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


@pytest.fixture(autouse=True)
def historian_settings_restored():
    with settings_restored():
        yield


def config(plant: Path, results: Path, host: str, **overrides):
    """A service configuration over the demo plant: model 4356 every five
    minutes on minute samples, from the start of the monitored day."""
    model = {
        "id": demo.MODEL_ID,
        "version": demo.VERSION,
        "period": 300,
        "interval": 60,
        "window": 3600,
        "start": DAY_START.strftime("%Y-%m-%d %H:%M:%S"),
    }
    model.update(overrides.pop("model", {}))
    raw = {
        "service": {"host": "127.0.0.1", "port": 0, **overrides.pop("service", {})},
        "historian": {"host": host, "timeout": overrides.pop("timeout", 10)},
        "stores": {"models": str(plant / demo.MODEL_STORE), "results": str(results)},
        "models": overrides.pop("models", [model]),
    }
    assert not overrides, overrides
    return parse_config(raw, base=plant)


def service(cfg, now: datetime) -> Service:
    return Service(cfg, clock=ManualClock(now))


def advance(svc: Service, until: datetime) -> None:
    """Run the scheduler on its manual clock up to `until`."""
    svc.scheduler.loop(until=until)


@contextlib.contextmanager
def historian(plant: Path, host: str):
    with running_historian(plant / demo.PLANT_STORE, host, 9000) as url:
        yield url


def minutes(start: datetime, end: datetime) -> list:
    """The minute ticks from `start` to `end`, both included."""
    out, t = [], start
    while t <= end:
        out.append(t)
        t += timedelta(minutes=1)
    return out


class ThreadedServer:
    """A WSGI app on host:9000 in a background thread, for historians that
    misbehave on purpose."""

    def __init__(self, app, host: str):
        from werkzeug.serving import make_server

        self.server = make_server(host, 9000, app, threaded=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.thread.join()
        self.server.server_close()


def shared_plant(tmp_path_factory) -> Path:
    """One demo plant for the whole session (made on first use)."""
    folder = tmp_path_factory.getbasetemp() / "service-plant"
    if not (folder / demo.MODEL_STORE).is_file():
        make_plant(folder)
    return folder


def stored_times(svc: Service, model_id: str = MODEL_ID) -> list:
    frame = svc.backend.read(model_id, demo.VERSION, None, None)
    return [t.to_pydatetime() if hasattr(t, "to_pydatetime") else t for t in frame.index]


CHROMIUM = ("/usr/bin/chromium", "/usr/lib/chromium/chromium")
CHROMEDRIVER = ("/usr/bin/chromedriver", "/usr/lib/chromium/chromedriver")


def _first(paths):
    import os

    return next((p for p in paths if os.path.exists(p)), None)


@contextlib.contextmanager
def headless_chromium(width: int = 1400, height: int = 1700):
    """Debian's Chromium, driven through Debian's chromedriver by Selenium
    (explicit paths, so Selenium fetches no driver of its own)."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service as DriverService

    browser, driver_path = _first(CHROMIUM), _first(CHROMEDRIVER)
    if browser is None or driver_path is None:
        raise FileNotFoundError("Debian's chromium and chromium-driver are needed: apt-get install chromium chromium-driver")
    options = webdriver.ChromeOptions()
    options.binary_location = browser
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 f"--window-size={width},{height}", "--disable-background-networking", "--no-first-run"):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=DriverService(driver_path), options=options)
    try:
        yield driver
    finally:
        driver.quit()
