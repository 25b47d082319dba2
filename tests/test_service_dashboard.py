"""The dashboard in a real browser: headless Chromium from Debian's packages,
driven by Selenium through Debian's chromedriver, against a service that has
scored the demo plant through the start of its bias fault."""

import hashlib
import json
import math
import os
import re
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
#: the service behind the page, for tests that put a state into its store
RUNNING = {}
NEW_SERIES_AT = datetime(2020, 6, 11, 21, 0)

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.common.exceptions import StaleElementReferenceException  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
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
    with settings_restored(), historian(plant, host):  # the page asks it for the measured values
        svc = service(cfg, datetime(2020, 6, 11, 19, 0))
        advance(svc, datetime(2020, 6, 11, 22, 0))
        # as a version replaced under its name at 21:00 would leave it
        svc.store.record_marker(MODEL_ID, svc.scheduler.status[MODEL_ID].version, NEW_SERIES_AT,
                                f"new series: model {MODEL_ID} was replaced", NEW_SERIES_AT)
        url = svc.start_server()
        RUNNING["service"] = svc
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


def reload(browser, url):
    browser.get(url + "/")
    wait(browser, lambda b: b.execute_script("return document.body.dataset.loaded"))


def marks(browser, chart):
    """The times of the selected-sample line on a chart."""
    shapes = browser.execute_script(f"return document.getElementById('{chart}').layout.shapes")
    return [s["x0"] for s in shapes if s.get("name") == "selected sample"]


TIME_CHARTS = ("chart-index", "chart-t2q", "chart-flags")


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
    # since when, and which point: what an operator reads first
    assert row.find_element(By.CSS_SELECTOR, ".alarm-since").text == bias_alarm(dashboard[0])["start"]
    assert row.find_element(By.CSS_SELECTOR, ".top-point").text == BIAS_POINT
    (model,) = requests.get(f"{dashboard[0]}/api/models").json()["models"]
    quality = row.find_element(By.CSS_SELECTOR, ".model-quality")
    # the data's quality, in its column once the service tells one
    assert quality.is_displayed() == ("quality" in model)
    assert quality.text.startswith(model.get("quality") or "")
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


def test_a_new_series_is_a_line_on_the_charts_and_a_row_with_the_gaps(dashboard):
    _, browser = dashboard
    shapes = browser.execute_script("return document.getElementById('chart-index').layout.shapes")
    (line,) = [s for s in shapes if s.get("name") == "new series 2020-06-11 21:00:00"]
    assert line["type"] == "line" and line["x0"] == line["x1"] == "2020-06-11 21:00:00"
    limit = browser.execute_script("return document.getElementById('chart-index').data[1]")
    assert limit["name"].startswith("limit") and len(limit["x"]) == len(limit["y"]) > 1  # one value per sample
    reasons = [e.text for e in browser.find_elements(By.CSS_SELECTOR, "#gaps-table .gap-reason")]
    assert f"new series: model {MODEL_ID} was replaced" in reasons


def test_an_acknowledge_click_asks_for_the_token_then_changes_the_alarm(dashboard):
    url, browser = dashboard
    alarm = bias_alarm(url)
    row = f'#alarms-table tr[data-alarm="{alarm["id"]}"]'
    # no name, no acknowledgement
    click(browser, f"{row} button.ack")
    wait(browser, lambda b: "write your name" in b.find_element(By.ID, "ack-message").text)
    assert not bias_alarm(url)["acknowledged"]

    browser.find_element(By.ID, "ack-by").send_keys("shift lead")
    click(browser, f"{row} button.ack")
    wait(browser, lambda b: "needs its access token" in b.find_element(By.ID, "ack-message").text)
    assert browser.find_element(By.ID, "token-box").is_displayed()
    assert not bias_alarm(url)["acknowledged"]
    # the operator is asked for the token in words, not in the header's syntax
    page = browser.find_element(By.TAG_NAME, "body").text
    assert "Bearer" not in page and "Authorization" not in page

    browser.find_element(By.ID, "ack-comment").send_keys("TI1003 reads high, technician called")
    browser.find_element(By.ID, "token").send_keys(TOKEN)
    click(browser, f"{row} button.ack")
    wait(
        browser,
        lambda b: b.find_element(By.CSS_SELECTOR, f"{row} .alarm-acknowledged").text.startswith("yes")
    )
    acknowledged = wait(browser, lambda b: b.find_element(By.CSS_SELECTOR, f"{row} .alarm-acknowledged").text)
    assert "by shift lead" in acknowledged and "TI1003 reads high, technician called" in acknowledged
    assert not browser.find_elements(By.CSS_SELECTOR, f"{row} button.ack")
    alarm = bias_alarm(url)
    assert (alarm["acknowledged_by"], alarm["acknowledged_comment"]) == ("shift lead", "TI1003 reads high, technician called")


def test_the_range_picker_chooses_the_span_shown_in_iso_24_hour_times(dashboard):
    url, browser = dashboard
    reload(browser, url)
    start, end = browser.find_element(By.ID, "range-start"), browser.find_element(By.ID, "range-end")
    # the preset's span in the page's one time form, whatever the browser's locale
    assert start.get_attribute("type") == end.get_attribute("type") == "text"  # no locale's date-time widget
    for field in (start, end):
        assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", field.get_attribute("value")), field.get_attribute("value")
    for field, text in ((start, "2020-06-11 20:00"), (end, "2020-06-11 21:00:00")):
        field.clear()
        field.send_keys(text)
    assert browser.find_element(By.ID, "range-preset").get_attribute("value") == "custom"
    click(browser, "#range-apply")
    wait(browser, lambda b: b.find_element(By.ID, "model-title").text.endswith(": 61 samples"))
    x = browser.execute_script("return document.getElementById('chart-index').data[0].x")
    assert (x[0], x[-1]) == ("2020-06-11 20:00:00", "2020-06-11 21:00:00")
    # a time in the browser's 12-hour form is refused with the form to use
    end.clear()
    end.send_keys("06/11/2020, 09:00 PM")
    click(browser, "#range-apply")
    wait(browser, lambda b: "write the time as YYYY-MM-DD HH:MM:SS" in b.find_element(By.ID, "refresh-note").text)
    assert "invalid" in end.get_attribute("class")
    # a span without samples: a text where the contributions would be, not an empty frame
    for field, text in ((start, "2020-06-10 00:00:00"), (end, "2020-06-10 01:00:00")):
        field.clear()
        field.send_keys(text)
    click(browser, "#range-apply")
    wait(browser, lambda b: b.find_element(By.ID, "model-title").text.endswith(": 0 samples"))
    note = wait(browser, lambda b: b.find_element(By.ID, "selected-sample").text)
    assert note.startswith("no scored sample in this range")
    (shown,) = browser.execute_script("return document.getElementById('chart-contrib').layout.annotations")
    assert shown["text"] == note
    reload(browser, url)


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


def test_log_axes_label_whole_numbers_in_order_without_overlap(dashboard):
    _, browser = dashboard
    for chart, axis in (("chart-index", "ytick"), ("chart-t2q", "ytick"), ("chart-t2q", "y2tick")):
        labels = browser.execute_script(
            """return [...document.querySelectorAll(`#${arguments[0]} .${arguments[1]} text`)].map((t) => {
                 const r = t.getBoundingClientRect(); return [t.textContent, r.top, r.bottom]; })""", chart, axis)
        assert len(labels) >= 2, (chart, axis, labels)
        labels.sort(key=lambda label: label[1])  # top of the chart first
        values = [float(text) for text, _, _ in labels]  # "1µ" or a lone "2" of 20 would not read right
        assert values == sorted(values, reverse=True) and len(set(values)) == len(values), (chart, axis, labels)
        for (_, _, bottom), (_, top, _) in zip(labels, labels[1:]):
            assert bottom <= top, (chart, axis, labels)  # no label over another
    # the rule on spans the demo does not reach: tiny Q, less than a decade, many decades, a short axis
    for values, height in (([1e-7, 3e-6], 100), ([3.1, 3.9], 200), ([1e-3, 1e5], 120), ([0.05, 50], 60),
                           ([2e-9, 4e-9, None], 90)):
        axis = browser.execute_script("return logAxis(arguments[0], arguments[1])", values, height)
        ticks, texts = axis["tickvals"], axis["ticktext"]
        assert 2 <= len(ticks) <= max(2, height // 30), (values, height, texts)
        assert [float(t) for t in texts] == pytest.approx(ticks, rel=1e-9) and ticks == sorted(ticks), texts
        assert axis["range"][0] <= math.log10(min(v for v in values if v)) <= math.log10(max(v for v in values if v)) \
            <= axis["range"][1]


def test_the_flag_heat_map_puts_each_time_at_the_x_of_the_time_charts(dashboard):
    _, browser = dashboard
    positions = {}
    for chart in TIME_CHARTS:
        ticks = browser.execute_script(
            """return [...document.querySelectorAll(`#${arguments[0]} .xtick text`)].map((t) => {
                 const r = t.getBoundingClientRect(); return [t.textContent, (r.left + r.right) / 2]; })""", chart)
        positions[chart] = dict(ticks)
    common = set.intersection(*(set(p) for p in positions.values()))
    assert len(common) >= 3, positions
    for label in common:
        xs = [positions[chart][label] for chart in TIME_CHARTS]
        assert max(xs) - min(xs) <= 1, (label, xs)
    # and in ISO form, 24-hour: no "Jun 11, 2020"
    assert all(re.search(r"\d\d:\d\d.*\d{4}-\d\d-\d\d", label) for label in common), common


def test_hover_labels_give_iso_times_four_digits_and_whole_names(dashboard):
    url, browser = dashboard
    reload(browser, url)
    time = "2020-06-11 20:48:00"

    def hover(chart, y):
        # the mouse put where a person would, over the sample at `time`
        element = browser.find_element(By.ID, chart)
        x_px, y_px, width, height = browser.execute_script(
            """const chart = document.getElementById(arguments[0]), layout = chart._fullLayout;
               return [layout._size.l + layout.xaxis.d2p(arguments[1]), layout._size.t + layout.yaxis.d2p(arguments[2]),
                       chart.clientWidth, chart.clientHeight]""", chart, time, y)
        ActionChains(browser).move_to_element_with_offset(element, int(x_px - width / 2), int(y_px - height / 2)).perform()
        return wait(browser, lambda b: b.execute_script(
            """const lines = [...document.querySelectorAll(`#${arguments[0]} .hoverlayer text tspan.line`)];
               return lines.map((line) => line.textContent).join('\\n')""", chart))

    k = browser.execute_script("return document.getElementById('chart-index').data[0].x.indexOf(arguments[0])", time)
    phi = browser.execute_script("return document.getElementById('chart-index').data[0].y[arguments[0]]", k)
    text = hover("chart-index", phi)
    assert time in text and "Jun" not in text
    (number,) = re.findall(r"^φ = ([0-9.e+-]+)$", text, re.M)
    assert len(number.replace(".", "").lstrip("0")) <= 4 and float(number) == pytest.approx(phi, rel=1e-3), text
    text = hover("chart-flags", BIAS_POINT)
    assert BIAS_POINT in text and time in text and "flagged: 1" in text


def test_the_newest_sample_is_shown_and_marked_until_another_is_picked(dashboard):
    url, browser = dashboard
    reload(browser, url)
    newest = browser.execute_script("var x = document.getElementById('chart-index').data[0].x; return x[x.length - 1]")
    note = browser.find_element(By.ID, "selected-sample")
    assert note.get_attribute("data-time") == newest and note.text.startswith(f"newest sample {newest}")
    assert browser.find_elements(By.CSS_SELECTOR, "#contrib-list li")  # the bars are there, not an empty frame
    assert browser.execute_script("return document.getElementById('chart-contrib').data[0].x.length") == 10
    assert all(marks(browser, chart) == [newest] for chart in TIME_CHARTS)

    alarm = bias_alarm(url)
    click(browser, f'#alarms-table tr[data-alarm="{alarm["id"]}"] td')
    wait(browser, lambda b: all(marks(b, chart) == [alarm["peak_time"]] for chart in TIME_CHARTS))
    assert browser.find_elements(By.CSS_SELECTOR, "#chart-flags .shapelayer path")  # drawn, not only declared


def test_t2_and_q_contributions_of_the_sample_shown_stand_beside_phi_s(dashboard):
    url, browser = dashboard
    reload(browser, url)
    alarm = bias_alarm(url)
    click(browser, f'#alarms-table tr[data-alarm="{alarm["id"]}"] td')
    wait(browser, lambda b: b.execute_script(
        "const c = document.getElementById('chart-contrib-tq'); return c.data && c.data.length === 2"
        " && (c.layout.title.text || '').endsWith(arguments[0])", alarm["peak_time"]))
    t2, q = browser.execute_script(
        "return document.getElementById('chart-contrib-tq').data.map((d) => ({name: d.name, x: d.x, y: d.y}))")
    assert (t2["name"], q["name"]) == ("T²", "Q") and t2["y"] == q["y"] and len(t2["y"]) == 10
    answer = requests.get(f"{url}/api/results", params={"model": MODEL_ID, "start": alarm["peak_time"],
                                                        "end": alarm["peak_time"], "values": "1"}).json()
    # the same points as the contributions to phi, named as the page names them
    assert set(t2["y"]) == set(browser.execute_script("return document.getElementById('chart-contrib').data[0].y"))
    names = dict(zip(browser.execute_script("return arguments[0].map(chartName)", answer["points"]), answer["points"]))
    for chart, value in zip(t2["y"], t2["x"]):
        assert value == pytest.approx(answer["contributions_T2"][names[chart]][0], rel=1e-9)
    # the biased point leaves the model's plane: its share of Q is the largest
    top_q = max(zip(q["x"], q["y"]))[1]
    assert names[top_q] == BIAS_POINT


def trends(browser):
    return browser.execute_script(
        """const c = document.getElementById('chart-trends');
           return {data: c.data.map((d) => ({name: d.name, x: d.x, y: d.y, yaxis: d.yaxis})),
                   shapes: c.layout.shapes || []}""")


def test_the_trends_show_the_alarms_top_points_measured_reconstructed_and_normal_band(dashboard):
    url, browser = dashboard
    reload(browser, url)
    alarm = bias_alarm(url)
    click(browser, f'#alarms-table tr[data-alarm="{alarm["id"]}"] td')
    wanted = [p["point"] for p in alarm["top_points"][:3]]
    wait(browser, lambda b: json.loads(b.find_element(By.ID, "trend-note").get_attribute("data-points") or "[]") == wanted)
    assert wanted[0] == BIAS_POINT
    note = browser.find_element(By.ID, "trend-note").text
    assert note.startswith(f"alarm {alarm['id']}'s most flagged points: {BIAS_POINT}")
    shown = trends(browser)
    start, end = shown["data"][0]["x"][0], shown["data"][0]["x"][-1]
    answer = requests.get(f"{url}/api/results", params={"model": MODEL_ID, "start": start, "end": end,
                                                        "values": "1"}).json()
    for n, point in enumerate(wanted):
        axis = "y" if n == 0 else f"y{n + 1}"
        (measured,) = [d for d in shown["data"] if d["name"] == f"{point} measured"]
        (rebuilt,) = [d for d in shown["data"] if d["name"] == f"{point} reconstructed"]
        assert measured["yaxis"] == rebuilt["yaxis"] == axis
        assert measured["y"] == answer["values"][point] and rebuilt["y"] == answer["reconstructed"][point]
        (band,) = [s for s in shown["shapes"] if s.get("name") == f"normal band {point}"]
        assert (band["yref"], band["y0"], band["y1"]) == (axis, answer["bands"][point]["low"],
                                                          answer["bands"][point]["high"])
    # the bias: measured outside the band at the alarm's strongest sample, reconstructed inside it
    k = answer["time"].index(alarm["peak_time"])
    bias = answer["bands"][BIAS_POINT]
    assert not bias["low"] <= answer["values"][BIAS_POINT][k] <= bias["high"]
    assert bias["low"] <= answer["reconstructed"][BIAS_POINT][k] <= bias["high"]
    # drawn, with the selected sample marked as on the time charts
    assert len(browser.find_elements(By.CSS_SELECTOR, "#chart-trends .scatterlayer .trace")) >= 2 * len(wanted)
    assert marks(browser, "chart-trends") == [alarm["peak_time"]]


def test_values_the_service_cannot_send_are_a_note_and_a_long_range_is_cut_to_the_bound(dashboard):
    url, browser = dashboard
    reload(browser, url)
    # the historian away (502): the page answers as the service would
    browser.execute_script(
        """window.realFetch = window.fetch;
           window.fetch = (u, o) => String(u).includes('values=1')
             ? Promise.resolve(new Response(JSON.stringify({error: 'historian: connection refused'}),
                                            {status: 502, headers: {'Content-Type': 'application/json'}}))
             : window.realFetch(u, o);
           view.values = null; loadValues();""")
    text = "values not shown: historian: connection refused"
    wait(browser, lambda b: b.find_element(By.ID, "trend-note").text == text)
    (shown,) = browser.execute_script("return document.getElementById('chart-trends').layout.annotations")
    assert shown["text"] == text  # a text in the chart, not a blank frame
    # a range holding more samples than one answer carries: the part around the sample shown
    browser.execute_script("window.fetch = window.realFetch; view.valueRows = 31; view.values = null; loadValues()")
    wait(browser, lambda b: "at most 31 samples" in b.find_element(By.ID, "trend-note").text)
    x = trends(browser)["data"][0]["x"]
    selected = browser.find_element(By.ID, "selected-sample").get_attribute("data-time")
    assert len(x) == 31 and x[-1] == selected  # the newest sample, at the range's end
    reload(browser, url)


def test_a_point_change_of_an_alarm_is_on_its_row_and_a_line_on_the_time_charts(dashboard):
    url, browser = dashboard
    alarm = bias_alarm(url)
    svc = RUNNING["service"]
    change = {"from": "DCS1:LI1006.PV", "to": BIAS_POINT, "time": "2020-06-11 21:32:00", "since": "2020-06-11 21:30:00"}
    with svc.store._connect() as conn:  # as the alarm rule leaves a change of the dominant point
        conn.execute("UPDATE service_alarms SET events = ? WHERE id = ?",
                     (json.dumps({"point": BIAS_POINT, "events": alarm["events"] + [change]}), alarm["id"]))
    reload(browser, url)
    row = f'#alarms-table tr[data-alarm="{alarm["id"]}"] .alarm-events'
    text = wait(browser, lambda b: b.find_element(By.CSS_SELECTOR, row).text)
    assert text.splitlines()[-1] == f"21:32 DCS1:LI1006.PV → {BIAS_POINT}"
    for chart in TIME_CHARTS:
        shapes = browser.execute_script(f"return document.getElementById('{chart}').layout.shapes")
        (line,) = [s for s in shapes if s.get("name") == "point change 2020-06-11 21:32:00"]
        assert line["x0"] == line["x1"] == "2020-06-11 21:32:00"


def test_the_model_panel_gives_k_limits_training_and_false_alarm_rate_as_text(dashboard):
    url, browser = dashboard
    reload(browser, url)
    account = requests.get(f"{url}/api/model", params={"model": MODEL_ID}).json()
    click(browser, "#model-panel summary")
    facts = wait(browser, lambda b: {e.get_attribute("data-fact"): e.text
                                     for e in b.find_elements(By.CSS_SELECTOR, "#model-facts dd")} or None)
    assert facts["components K"].startswith(f"{account['K']} of {account['points']}")
    assert f"φ {account['Kesi_99']:.4g}" in facts["limits (99 %)"].replace("e+", "e")
    if account["n_train"] is not None:
        assert facts["training rows"] == str(account["n_train"])
    if account["expected_false_alarm_rate"] is not None:
        assert facts["expected false-alarm rate"].endswith(("% of samples", ")"))
    assert browser.find_element(By.ID, "model-note").text == f"model {MODEL_ID}, version {account['version']}"
    # names are text: no markup from the record reaches the page as HTML
    assert browser.find_elements(By.CSS_SELECTOR, "#model-panel a, #model-panel b, #model-panel script") == []


def test_the_score_plot_has_the_samples_of_the_range_inside_and_outside_the_99_percent_ellipse(dashboard):
    url, browser = dashboard
    reload(browser, url)
    wait(browser, lambda b: b.execute_script("const d = document.getElementById('chart-scores').data; return d && d.length"))
    samples, ellipse = browser.execute_script("return document.getElementById('chart-scores').data.slice(0, 2)")
    start, end = samples["text"][0], samples["text"][-1]
    answer = requests.get(f"{url}/api/results", params={"model": MODEL_ID, "start": start, "end": end,
                                                        "values": "1"}).json()
    assert (samples["x"], samples["y"]) == (answer["scores"]["t1"], answer["scores"]["t2"])
    # the scores of the measured values, by the model's own loadings, at the times of the samples
    import numpy as np
    from morvain.training import control_limits

    _, description = RUNNING["service"].scheduler.backend.lookup(MODEL_ID, answer["version"])
    record = description["para"]["Model_info"]
    k = answer["time"].index("2020-06-11 12:00:00")
    x = np.array([answer["values"][p][k] for p in answer["points"]])
    t = (x - np.array(record["Train_X_mean"])) / np.array(record["Train_X_std"]) @ np.array(record["featVec"])[:, :2]
    assert [samples["x"][k], samples["y"][k]] == pytest.approx(t.tolist(), rel=1e-9)
    limit = control_limits(record["featValue"], 2, record["n_train"])["T2CUL_99"]
    a1, a2 = max(ellipse["x"]), max(ellipse["y"])
    assert (a1, a2) == pytest.approx((math.sqrt(record["featValue"][0] * limit), math.sqrt(record["featValue"][1] * limit)))
    # before the bias the plant is normal: about 99 % of its samples inside the ellipse
    before = [i for i, time in enumerate(answer["time"]) if time < "2020-06-11 20:40:00" and samples["x"][i] is not None]
    inside = sum((samples["x"][i] / a1) ** 2 + (samples["y"][i] / a2) ** 2 <= 1 for i in before)
    assert len(before) > 500 and inside / len(before) >= 0.97
    assert browser.find_elements(By.CSS_SELECTOR, "#chart-scores .scatterlayer .trace")


def test_an_estimated_value_is_drawn_as_estimated_in_its_point_s_trend(dashboard):
    import numpy as np
    import pandas as pd

    url, browser = dashboard
    alarm = bias_alarm(url)
    svc = RUNNING["service"]
    version = svc.scheduler.status[MODEL_ID].version
    first, last = "2020-06-11 20:50:00", "2020-06-11 20:52:00"
    stored = svc.backend.read(MODEL_ID, version, first, last)
    # as the road leaves samples scored while the biased point was out: partial,
    # the point unblamed, with the value the model put in for it
    gone = stored.copy()
    gone["status"] = "partial"
    gone[f"flag:{BIAS_POINT}"], gone[f"contrib:{BIAS_POINT}"] = 0, np.nan
    values = [61.25, 61.5, 61.75]
    gone.attrs["estimates"] = pd.DataFrame({BIAS_POINT: values}, index=stored.index)
    svc.backend.results.upsert(MODEL_ID, version, gone)
    try:
        answer = requests.get(f"{url}/api/results", params={"model": MODEL_ID, "start": first, "end": last}).json()
        assert answer["estimates"] == {BIAS_POINT: values}
        reload(browser, url)
        click(browser, f'#alarms-table tr[data-alarm="{alarm["id"]}"] td')
        name = f"{BIAS_POINT} estimated"
        wait(browser, lambda b: any(d["name"] == name for d in trends(b)["data"]))
        trace = browser.execute_script(
            "return document.getElementById('chart-trends').data.find((d) => d.name === arguments[0])", name)
        at = [trace["x"].index(t) for t in ("2020-06-11 20:50:00", "2020-06-11 20:51:00", "2020-06-11 20:52:00")]
        assert [trace["y"][k] for k in at] == values
        assert sum(v is not None for v in trace["y"]) == 3  # null where the point was measured
        # hollow markers on a dashed line, and "estimated" in the legend and the tooltip
        assert trace["marker"]["symbol"].endswith("-open") and trace["line"]["dash"] == "dash"
        assert "estimated" in trace["hovertemplate"] and "not measured" in trace["hovertemplate"]
        legend = [t.text for t in browser.find_elements(By.CSS_SELECTOR, "#chart-trends .legend .legendtext")]
        assert name in legend
        # drawn: its three markers in the chart, not only declared
        drawn = browser.execute_script(
            """const traces = [...document.querySelectorAll('#chart-trends .scatterlayer .trace')];
               const mine = traces.find((t) => t.__data__ && t.__data__[0].trace.name === arguments[0]);
               return mine ? mine.querySelectorAll('.points path').length : -1""", name)
        assert drawn == 3
        assert f"estimated values of {BIAS_POINT} dashed" in browser.find_element(By.ID, "trend-note").text
    finally:
        svc.backend.results.upsert(MODEL_ID, version, stored)  # as the service stored them
        reload(browser, url)
