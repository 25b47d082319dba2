"""The dashboard in a real browser: headless Chromium from Debian's packages,
driven by Selenium through Debian's chromedriver, against a service that has
scored the demo plant through the start of its bias fault."""

import hashlib
import os
from datetime import datetime

import pytest
import requests

from helpers import free_host
from service_helpers import (
    BIAS_POINT,
    MODEL_ID,
    TOKEN,
    advance,
    config,
    headless_chromium,
    historian,
    historian_settings_restored,  # noqa: F401 (autouse)
    service,
    settings_restored,
    shared_plant,
)

WAIT_S = 30

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.common.exceptions import StaleElementReferenceException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402


def wait(browser, condition):
    # the page redraws a table when its data change, which can take an
    # element away between finding it and reading it
    return WebDriverWait(browser, WAIT_S, ignored_exceptions=(StaleElementReferenceException,)).until(condition)


def click(browser, selector):
    wait(browser, lambda b: b.find_element(By.CSS_SELECTOR, selector).click() or True)


@pytest.fixture(scope="module")
def dashboard(tmp_path_factory):
    plant = shared_plant(tmp_path_factory)
    results = tmp_path_factory.mktemp("dashboard") / "results.sqlite"
    token = hashlib.sha256(TOKEN.encode()).hexdigest()
    host = free_host()
    cfg = config(plant, results, host, service={"token_sha256": token, "refresh": 2})
    with settings_restored():
        svc = service(cfg, datetime(2020, 6, 11, 19, 0))
        with historian(plant, host):
            advance(svc, datetime(2020, 6, 11, 22, 0))
    url = svc.start_server()
    try:
        with headless_chromium() as browser:
            browser.get(url + "/")
            wait(browser, lambda b: b.execute_script("return document.body.dataset.loaded"))
            yield url, browser
    except FileNotFoundError as exc:
        if os.environ.get("CI"):
            raise
        pytest.skip(str(exc))
    finally:
        svc.stop_server()


def first_contribution(browser):
    item = browser.find_element(By.CSS_SELECTOR, "#contrib-list li")
    return item.get_attribute("data-point"), item.text


def bias_alarm(url):
    alarms = requests.get(f"{url}/api/alarms", params={"model": MODEL_ID}).json()["alarms"]
    (alarm,) = [a for a in alarms if a["start"] >= "2020-06-11 20:43:34"]
    return alarm


def test_the_page_shows_the_models_with_their_state(dashboard):
    _, browser = dashboard
    row = browser.find_element(By.CSS_SELECTOR, f'#models-table tr[data-model="{MODEL_ID}"]')
    assert row.find_element(By.CSS_SELECTOR, ".model-state").text == "alarm"
    assert row.find_element(By.CSS_SELECTOR, ".open-alarms").text == "1"
    title = browser.find_element(By.ID, "model-title").text
    assert title.startswith(f"model {MODEL_ID}") and "samples" in title
    assert browser.execute_script("return document.getElementById('chart-flags').data[0].y.length") == 10
    # it refreshes itself
    wait(browser, lambda b: int(b.execute_script("return document.body.dataset.loaded")) >= 2)
    severe = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
    assert severe == []


def test_the_bias_is_an_alarm_band_and_the_top_contribution_of_its_sample(dashboard):
    url, browser = dashboard
    alarm = bias_alarm(url)
    shapes = browser.execute_script("return document.getElementById('chart-index').layout.shapes")
    band = [s for s in shapes if s.get("name") == f"alarm {alarm['id']}"]
    assert band and band[0]["x0"] == alarm["start"]
    assert browser.find_elements(By.CSS_SELECTOR, "#chart-index .shapelayer path")  # drawn, not only declared

    click(browser, f'#alarms-table tr[data-alarm="{alarm["id"]}"] td')
    wait(
        browser,
        lambda b: b.find_element(By.ID, "selected-sample").get_attribute("data-time") == alarm["peak_time"]
    )
    point, text = wait(browser, first_contribution)
    assert point == BIAS_POINT and "(flagged)" in text
    bars = browser.execute_script("var d = document.getElementById('chart-contrib').data[0]; return d.y[d.y.length - 1]")
    assert bars == BIAS_POINT  # the longest bar, drawn at the top


def test_an_acknowledge_click_asks_for_the_token_then_changes_the_alarm(dashboard):
    url, browser = dashboard
    alarm = bias_alarm(url)
    row = f'#alarms-table tr[data-alarm="{alarm["id"]}"]'
    browser.find_element(By.ID, "ack-by").send_keys("shift lead")
    click(browser, f"{row} button.ack")
    wait(browser, lambda b: "not acknowledged" in b.find_element(By.ID, "ack-message").text)
    assert browser.find_element(By.ID, "token-box").is_displayed()
    assert not bias_alarm(url)["acknowledged"]

    browser.find_element(By.ID, "token").send_keys(TOKEN)
    click(browser, f"{row} button.ack")
    wait(
        browser,
        lambda b: b.find_element(By.CSS_SELECTOR, f"{row} .alarm-acknowledged").text.startswith("yes")
    )
    acknowledged = wait(browser, lambda b: b.find_element(By.CSS_SELECTOR, f"{row} .alarm-acknowledged").text)
    assert "by shift lead" in acknowledged
    assert not browser.find_elements(By.CSS_SELECTOR, f"{row} button.ack")
    assert bias_alarm(url)["acknowledged_by"] == "shift lead"


def test_the_range_picker_chooses_the_span_shown(dashboard):
    _, browser = dashboard
    browser.execute_script(
        """
        const set = (id, value) => {
          const input = document.getElementById(id);
          input.value = value;
          input.dispatchEvent(new Event("change"));
        };
        set("range-start", "2020-06-11T20:00:00");
        set("range-end", "2020-06-11T21:00:00");
        """
    )
    assert browser.find_element(By.ID, "range-preset").get_attribute("value") == "custom"
    click(browser, "#range-apply")
    wait(browser, lambda b: b.find_element(By.ID, "model-title").text.endswith(": 61 samples"))
    x = browser.execute_script("return document.getElementById('chart-index').data[0].x")
    assert (x[0], x[-1]) == ("2020-06-11 20:00:00", "2020-06-11 21:00:00")


def test_charts_reach_nothing_outside_and_names_stay_text(dashboard):
    _, browser = dashboard
    config = browser.execute_script("return CHART_CONFIG")
    assert config["showSendToCloud"] is False and config["showEditInChartStudio"] is False
    assert {"sendDataToCloud", "editInChartStudio"} <= set(config["modeBarButtonsToRemove"])
    # no chart on the page carries a share or Chart Studio button
    assert browser.find_elements(By.CSS_SELECTOR, "[data-title*='Chart Studio'], [data-title*='share' i]") == []
    hostile = '<a href="https://attacker.example/">P</a>\u202eevil'
    assert browser.execute_script("return chartName(arguments[0])", hostile) == (
        '&lt;a href="https://attacker.example/"&gt;P&lt;/a&gt;[U+202E]evil'
    )
    assert browser.execute_script("return plainName(arguments[0])", hostile) == (
        '<a href="https://attacker.example/">P</a>[U+202E]evil'
    )
    # the point names drawn in the charts are text, not links
    assert browser.find_elements(By.CSS_SELECTOR, ".js-plotly-plot svg a") == []
