"""Remake docs/dashboard.png: the dashboard of the demo plant after its
monitored day, with the bias alarm's strongest sample selected, as headless
Chromium (Debian's chromium and chromium-driver) draws it.

    python docs/dashboard_screenshot.py [--workdir DIR] [--out docs/dashboard.png]

The service scores the day on a manual clock (a few seconds), then serves
it on 127.0.0.1 at a free port; the historian is served on 127.0.0.61.
"""

import argparse
import contextlib
import tempfile
import time
from datetime import datetime
from pathlib import Path

from selenium import webdriver
from selenium.webdriver.chrome.service import Service as DriverService
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from quorvel_standins import demo
from quorvel_standins.historian import running_historian
from quorvel_services.service.clock import ManualClock
from quorvel_services.service.config import load_config
from quorvel_services.service.runner import Service

HISTORIAN_HOST = "127.0.0.61"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workdir", type=Path, default=None, help="demo work folder (default: a temporary one)")
    parser.add_argument("--out", type=Path, default=Path(__file__).parent / "dashboard.png")
    args = parser.parse_args()
    with contextlib.ExitStack() as stack:
        workdir = args.workdir or Path(stack.enter_context(tempfile.TemporaryDirectory()))
        workdir.mkdir(parents=True, exist_ok=True)
        demo.ensure_plant_data(workdir, 2020, False)
        demo.ensure_model(workdir)
        (workdir / demo.RESULTS_STORE).unlink(missing_ok=True)
        config_path = workdir / demo.SERVICE_CONFIG
        config_path.write_text(demo.service_config_text(workdir, HISTORIAN_HOST, "127.0.0.1", 0), encoding="utf-8")
        service = Service(load_config(config_path), clock=ManualClock(datetime(2020, 6, 11, 8, 43, 34)))
        # kept running: the page asks it for the measured values of its trends
        stack.enter_context(running_historian(workdir / demo.PLANT_STORE, HISTORIAN_HOST, 9000))
        service.scheduler.loop(until=datetime(2020, 6, 12, 8, 43, 34))
        url = service.start_server()
        stack.callback(service.stop_server)

        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1400,2950",
                     "--hide-scrollbars"):
            options.add_argument(flag)
        browser = webdriver.Chrome(service=DriverService("/usr/bin/chromedriver"), options=options)
        stack.callback(browser.quit)
        browser.get(url + "/")
        WebDriverWait(browser, 30).until(lambda b: b.execute_script("return document.body.dataset.loaded"))
        rows = browser.find_elements(By.CSS_SELECTOR, "#alarms-table tbody tr")
        rows[0].find_element(By.CSS_SELECTOR, "td").click()  # the newest alarm: the bias
        browser.find_element(By.CSS_SELECTOR, "#model-panel summary").click()
        WebDriverWait(browser, 30).until(lambda b: b.find_element(By.ID, "trend-note").get_attribute("data-points"))
        time.sleep(1.0)  # let the bar chart finish its transition
        browser.execute_script("window.scrollTo(0, 0)")  # the click scrolled the alarm row into view
        browser.save_screenshot(str(args.out))
        print(f"screenshot: {args.out}")


if __name__ == "__main__":
    main()
