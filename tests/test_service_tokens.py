"""The API token: a salted, slow hash in the configuration, and wrong
tokens from one client throttled."""

import hashlib
from datetime import datetime

import pytest
import requests

from helpers import free_host
from quorvel_services.service import tokens
from quorvel_services.service.config import ConfigError, parse_config
from service_helpers import TOKEN, config, service, shared_plant


def test_a_stored_token_is_salted_and_both_forms_verify():
    first, second = tokens.hash_token(TOKEN), tokens.hash_token(TOKEN)
    assert first != second and tokens.is_stored_form(first) and TOKEN not in first
    legacy = hashlib.sha256(TOKEN.encode()).hexdigest()
    for stored in (first, second, legacy, legacy.upper()):
        assert tokens.verify(stored, TOKEN) and tokens.verify(stored, f"  {TOKEN} ")
        assert not tokens.verify(stored, TOKEN + "!")


@pytest.mark.parametrize("service_table, message", [
    ({"token_hash": "hunter2-the-real-token"}, "service.token_hash must be what"),
    ({"token_sha256": "hunter2-the-real-token"}, "service.token_sha256 must be the 64"),
    ({"token_hash": tokens.hash_token("x"), "token_sha256": "0" * 64}, "not both"),
])
def test_a_token_setting_that_is_not_a_hash_is_refused_without_echoing_it(tmp_path, service_table, message):
    raw = {"service": service_table, "models": [{"id": 1, "period": 60, "interval": 60}]}
    with pytest.raises(ConfigError, match=message) as excinfo:
        parse_config(raw, base=tmp_path)
    assert "hunter2" not in str(excinfo.value)


def test_wrong_tokens_from_one_client_are_made_to_wait():
    now = [1000.0]
    throttle = tokens.Throttle(clock=lambda: now[0])
    for _ in range(tokens.FAILURES_ALLOWED):
        assert throttle.wait_for("10.0.0.1") is None
        throttle.failed("10.0.0.1")
    assert throttle.wait_for("10.0.0.1") == pytest.approx(tokens.FAILURE_WINDOW_S)
    assert throttle.wait_for("10.0.0.2") is None  # another client is not held up
    now[0] += tokens.FAILURE_WINDOW_S
    assert throttle.wait_for("10.0.0.1") is None
    assert throttle._failures == {}  # a client with old failures only is not kept


def test_the_service_answers_429_once_a_client_has_guessed_too_often(tmp_path_factory, tmp_path):
    plant = shared_plant(tmp_path_factory)
    cfg = config(plant, tmp_path / "results.sqlite", free_host(), service={"token_hash": tokens.hash_token(TOKEN)})
    svc = service(cfg, datetime(2020, 6, 11, 19, 0))
    url = svc.start_server()
    try:
        target = f"{url}/api/alarms/1/acknowledge"
        statuses = [requests.post(target, json={"by": "x"}, headers={"Authorization": f"Bearer guess {k}"}).status_code
                    for k in range(tokens.FAILURES_ALLOWED)]
        assert statuses == [401] * tokens.FAILURES_ALLOWED
        held = requests.post(target, json={"by": "x"}, headers={"Authorization": f"Bearer {TOKEN}"})
        assert held.status_code == 429 and int(held.headers["Retry-After"]) >= 1
        assert "too many wrong tokens" in held.json()["error"]
    finally:
        svc.stop_server()
