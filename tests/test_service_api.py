"""The service's JSON API on a real server on loopback, over results of the
demo plant scored up to the bias: models, results, alarms, gaps, the
acknowledgement with and without the token, and errors as JSON."""

import hashlib
from datetime import datetime

import pytest
import requests

from quorvel_standins import demo
from helpers import free_host
from service_helpers import (  # noqa: F401 (historian_settings_restored is autouse)
    BIAS_POINT,
    MODEL_ID,
    TOKEN,
    advance,
    config,
    historian,
    historian_settings_restored,
    service,
    settings_restored,
    shared_plant,
)


@pytest.fixture(scope="module")
def api(tmp_path_factory):
    plant = shared_plant(tmp_path_factory)
    results = tmp_path_factory.mktemp("api") / "results.sqlite"
    token = hashlib.sha256(TOKEN.encode()).hexdigest()
    base = {"period": 300, "interval": 60, "window": 3600}
    models = [{"id": demo.MODEL_ID, "version": demo.VERSION, **base}, {"id": 999, **base}]  # 999: not stored
    host = free_host()
    cfg = config(plant, results, host, service={"token_sha256": token, "allowed_hosts": ["quorvel.plant.example"]},
                 models=models)
    with settings_restored():
        svc = service(cfg, datetime(2020, 6, 11, 19, 0))
        with historian(plant, host):
            advance(svc, datetime(2020, 6, 11, 21, 30))
    url = svc.start_server()
    yield url, svc
    svc.stop_server()


def bias_alarm(url):
    alarms = requests.get(f"{url}/api/alarms", params={"model": MODEL_ID, "state": "open"}).json()["alarms"]
    (alarm,) = [a for a in alarms if a["start"] >= "2020-06-11 20:43:34"]
    return alarm


def test_models_tell_their_state_limits_and_open_alarms(api):
    url, _ = api
    body = requests.get(f"{url}/api/models").json()
    model, missing = body["models"]
    assert (model["model_id"], model["version"], model["state"]) == (MODEL_ID, demo.VERSION, "alarm")
    assert model["open_alarms"] == 1 and model["last_scored"] == "2020-06-11 21:30:00"
    # since when the open alarm lasts, and the point it blames
    assert model["alarm_since"] == bias_alarm(url)["start"] and model["top_point"]["point"] == BIAS_POINT
    assert (missing["alarm_since"], missing["top_point"]) == (None, None)
    assert set(model["limits"]) == {"phi", "T2", "Q"} and all(v > 0 for v in model["limits"].values())
    assert (missing["model_id"], missing["state"], missing["unresolved_gaps"]) == ("999", "fault", 1)
    assert missing["last_error"].startswith("model not available")
    assert body["token_required"] is True and "token" not in str(body).replace("token_required", "")


def test_gaps_say_what_could_not_be_scored_and_why(api):
    url, _ = api
    (gap,) = requests.get(f"{url}/api/gaps", params={"model": "999", "unresolved": "1"}).json()["gaps"]
    assert gap["reason"].startswith("model not available") and "999" in gap["reason"]
    assert (gap["start"], gap["end"], gap["resolved"]) == ("2020-06-11 18:01:00", "2020-06-11 21:30:00", False)
    assert requests.get(f"{url}/api/gaps", params={"model": MODEL_ID}).json()["gaps"] == []


def test_results_over_a_range_one_list_per_column(api):
    url, _ = api
    body = requests.get(
        f"{url}/api/results", params={"model": MODEL_ID, "start": "2020-06-11T20:40", "end": "2020-06-11 20:50:00"}
    ).json()
    assert body["time"][0] == "2020-06-11 20:40:00" and body["time"][-1] == "2020-06-11 20:50:00"
    assert len(body["phi"]) == len(body["T2"]) == len(body["Q"]) == 11
    assert body["alarm"][:4] == [False] * 4 and all(body["alarm"][5:])  # the bias shows from 20:44 on
    k = body["time"].index("2020-06-11 20:48:00")
    top = max(body["points"], key=lambda p: body["contributions"][p][k])
    assert top == BIAS_POINT and body["flags"][BIAS_POINT][k] == 1


def test_a_range_past_the_bound_is_refused_without_being_read_whole(api, monkeypatch):
    from quorvel_services.stores.results_store import ResultsStore
    from quorvel_services.service import api as api_module

    url, _ = api
    reads = []
    read = ResultsStore.read
    monkeypatch.setattr(ResultsStore, "read", lambda self, *a, **k: reads.append(k.get("limit")) or read(self, *a, **k))
    monkeypatch.setattr(api_module, "MAX_RESULT_ROWS", 10)
    params = {"model": MODEL_ID, "start": "2020-06-11 20:40:00"}
    answer = requests.get(f"{url}/api/results", params={**params, "end": "2020-06-11 20:49:00"})
    assert answer.status_code == 200 and len(answer.json()["time"]) == 10
    answer = requests.get(f"{url}/api/results", params={**params, "end": "2020-06-11 23:00:00"})
    assert answer.status_code == 400 and "more than 10 samples" in answer.json()["error"]
    assert reads == [11, 11]


def test_the_token_is_refused_when_missing_or_wrong_and_accepted_when_right(api):
    url, svc = api
    alarm = bias_alarm(url)
    target = f"{url}/api/alarms/{alarm['id']}/acknowledge"
    for headers in ({}, {"Authorization": "Bearer wrong"}, {"Authorization": TOKEN}):
        answer = requests.post(target, json={"by": "intruder"}, headers=headers)
        assert answer.status_code == 401 and answer.headers["WWW-Authenticate"].startswith("Bearer")
        assert "error" in answer.json() and TOKEN not in answer.text
    assert not bias_alarm(url)["acknowledged"]

    good = {"Authorization": f"Bearer {TOKEN}"}
    comment = "TI1003 reads 2 K high\ninstrument technician called"
    answer = requests.post(target, json={"by": " shift  lead ", "comment": comment}, headers=good)
    assert answer.status_code == 200, answer.text
    assert answer.json()["alarm"]["acknowledged_by"] == "shift lead"
    acknowledged = bias_alarm(url)
    assert acknowledged["acknowledged"] and acknowledged["state"] == "open"  # acknowledged, not over
    assert acknowledged["acknowledged_comment"] == comment  # kept with the alarm
    again = requests.post(target, json={"by": "someone else"}, headers=good)
    assert again.status_code == 409 and "shift lead" in again.json()["error"]


@pytest.mark.parametrize(
    "method, path, kwargs, status, words",
    [
        ("get", "/api/results", {"params": {"model": "12345"}}, 404, "no model '12345'"),
        ("get", "/api/results", {}, 400, "missing query parameter 'model'"),
        ("get", "/api/results", {"params": {"model": MODEL_ID, "start": "yesterday"}}, 400, "start must be a time"),
        ("get", "/api/alarms", {"params": {"state": "sleeping"}}, 400, "state must be"),
        ("get", "/api/nothing", {}, 404, ""),
        ("delete", "/api/models", {}, 405, ""),
        ("post", "/api/alarms/99999/acknowledge", {"json": {"by": "x"}, "token": True}, 404, "no alarm 99999"),
        # a name is required, a comment is not, and both are bounded texts
        ("post", "/api/alarms/1/acknowledge", {"json": {}, "token": True}, 400, "'by' must name who acknowledges"),
        ("post", "/api/alarms/1/acknowledge", {"json": {"by": "  "}, "token": True}, 400, "'by' must name"),
        ("post", "/api/alarms/1/acknowledge", {"json": {"by": 7}, "token": True}, 400, "'by' must name"),
        ("post", "/api/alarms/1/acknowledge", {"json": {"by": "x", "comment": "y" * 501}, "token": True}, 400,
         "'comment' must be a text of at most 500"),
        ("post", "/api/alarms/1/acknowledge", {"json": {"by": "x", "comment": ["y"]}, "token": True}, 400,
         "'comment' must be a text"),
        ("post", "/api/alarms/1/acknowledge", {"data": "by=me", "token": True}, 415, "as JSON"),
        ("post", "/api/alarms/1/acknowledge", {"json": {"by": "x" * 101}, "token": True}, 400, "1 to 100 characters"),
        ("get", "/static/../api.py", {}, 404, ""),
        ("get", "/static/" + "a" * 5000 + ".js", {}, 414, "at most 100 characters"),
        ("post", "/api/alarms/1/acknowledge", {"data": "[" * 2000 + "]" * 2000, "headers": {"Content-Type": "application/json"},
                                               "token": True}, 400, "nested too deeply"),
        ("get", "/api/models", {"headers": {"Host": "attacker.example"}}, 400, "not known by that host name"),
        ("get", "/api/model", {}, 400, "missing query parameter 'model'"),
        ("get", "/api/model?model=nope", {}, 404, "no model 'nope'"),
        ("get", "/api/model?model=999", {}, 502, "model"),  # configured, never stored
    ],
)
def test_errors_are_json_with_their_status(api, method, path, kwargs, status, words):
    url, _ = api
    kwargs = dict(kwargs)
    if kwargs.pop("token", False):
        kwargs["headers"] = {**kwargs.get("headers", {}), "Authorization": f"Bearer {TOKEN}"}
    answer = getattr(requests, method)(url + path, **kwargs)
    assert answer.status_code == status
    assert answer.headers["Content-Type"].startswith("application/json")
    assert words in answer.json()["error"]


def test_the_model_account_gives_what_the_trainer_wrote_down(api):
    url, svc = api
    body = requests.get(f"{url}/api/model", params={"model": MODEL_ID}).json()
    _, description = svc.scheduler.backend.lookup(MODEL_ID, demo.VERSION)
    record = description["para"]["Model_info"]
    assert (body["model_id"], body["version"]) == (MODEL_ID, demo.VERSION)
    for key in ("K", "Kesi_99", "T2CUL_99", "QCUL_99", "n_train", "explained_share", "limit_factor",
                "expected_false_alarm_rate", "k_rule"):
        assert body[key] == record.get(key), key
    assert body["points"] == len(record["Train_X_mean"])
    assert "featVec" not in body and "Train_X_mean" not in body  # an account, not the record
    # the page is told how many samples one answer with values carries
    assert requests.get(f"{url}/api/models").json()["value_rows"] == 7 * 24 * 60


def test_the_configured_names_and_addresses_reach_the_service(api):
    url, _ = api
    for host in ("quorvel.plant.example", "QUORVEL.plant.example:8700", "localhost", "127.0.0.1", "[::1]:80"):
        assert requests.get(f"{url}/api/models", headers={"Host": host}).status_code == 200, host


def test_the_page_and_its_chart_library_come_from_the_service(api):
    url, _ = api
    page = requests.get(url + "/")
    assert page.status_code == 200 and "default-src 'self'" in page.headers["Content-Security-Policy"]
    library = requests.get(url + "/static/plotly.min.js")
    assert library.status_code == 200 and len(library.content) > 1_000_000
    assert "http" not in page.text.replace("http-equiv", "")  # nothing from elsewhere


def test_a_locked_results_store_is_503_with_retry_after_not_a_hang(api, monkeypatch):
    import sqlite3

    from quorvel_services.service import service_store
    from quorvel_services.stores import results_store

    url, svc = api
    monkeypatch.setattr(results_store, "READ_BUSY_S", 0.2)
    monkeypatch.setattr(service_store, "REQUEST_BUSY_S", 0.2)
    alarm = bias_alarm(url)
    holder = sqlite3.connect(svc.store.path, isolation_level=None)
    holder.execute("PRAGMA locking_mode = EXCLUSIVE")  # readers locked out too
    holder.execute("BEGIN EXCLUSIVE")
    holder.execute("UPDATE service_gaps SET attempts = attempts")
    try:
        for method, path, kwargs in [
            ("get", "/api/models", {}),
            ("get", "/api/results", {"params": {"model": MODEL_ID}}),
            ("get", "/api/gaps", {}),
            ("get", "/api/alarms", {}),
            ("post", f"/api/alarms/{alarm['id']}/acknowledge",
             {"json": {"by": "x"}, "headers": {"Authorization": f"Bearer {TOKEN}"}}),
        ]:
            answer = getattr(requests, method)(url + path, timeout=20, **kwargs)
            assert answer.status_code == 503, (path, answer.text)
            assert int(answer.headers["Retry-After"]) >= 1
            error = answer.json()["error"]
            assert "locked" in error and str(svc.store.path.parent) not in error, error
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    assert requests.get(f"{url}/api/models").status_code == 200


def test_a_span_given_up_is_listed_but_no_open_fault(tmp_path_factory, tmp_path):
    plant = shared_plant(tmp_path_factory)
    svc = service(config(plant, tmp_path / "results.sqlite", free_host()), datetime(2020, 6, 11, 19, 0))
    seen = datetime(2020, 6, 11, 19, 0)
    svc.store.record_skipped(MODEL_ID, demo.VERSION, datetime(2020, 6, 9), datetime(2020, 6, 10), "skipped: too old",
                             seen)
    url = svc.start_server()
    try:
        def open_faults():
            return requests.get(f"{url}/api/models").json()["models"][0]["unresolved_gaps"]

        assert open_faults() == 0
        (gap,) = requests.get(f"{url}/api/gaps", params={"model": MODEL_ID}).json()["gaps"]
        assert gap["kind"] == "skipped" and not gap["resolved"]
        svc.store.record_gap(MODEL_ID, demo.VERSION, datetime(2020, 6, 11, 18), seen, "historian down", seen)
        assert open_faults() == 1
    finally:
        svc.stop_server()
