"""The share of a model's columns a sample may miss and still be scored
(status "partial"): one check wherever it is given, and honoured by `run`
and the service (the backfill's jobs: tests/test_backfill.py)."""

import textwrap
import warnings
from datetime import datetime

import numpy as np
import pandas as pd
import pytest

import morvain
from quorvel_services.backfill import read_jobs
from quorvel_services.cli import main
from quorvel_services.monitoring import score_window
from quorvel_services.service.clock import ManualClock
from quorvel_services.service.config import ConfigError, load_config
from quorvel_services.service.runner import Service

POINTS = ["FI101", "TI102", "PI103", "LI104"]
START = datetime(2024, 5, 1)
GAP = "2024-05-01 00:07:00"  # one of the four points missing: a share of 0.25
MODEL = "[[models]]\nid = 1\nperiod = 60\ninterval = 60\n"


def plant(n, seed):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(n, 1)) @ [[1.0, 0.7, -0.5, 0.3]] + 0.2 * rng.normal(size=(n, len(POINTS)))


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    """A model store with model 5 and a history file of an hour with one gap."""
    folder = tmp_path_factory.mktemp("site")
    morvain.save("5", "v1", morvain.train(plant(300, 1), POINTS), path=folder / "models.sqlite")
    history = pd.DataFrame(plant(60, 2), columns=POINTS, index=pd.date_range(START, periods=60, freq="min"))
    history.loc[pd.Timestamp(GAP), "TI102"] = np.nan
    history.index.name = "time"
    history.to_csv(folder / "history.csv", date_format="%Y-%m-%d %H:%M:%S")
    return folder


def write(path, text):
    path.write_text(textwrap.dedent(text), encoding="utf-8")
    return path


def from_config(tmp_path, text):
    return load_config(write(tmp_path / "service.toml", text))


def from_toml_job(tmp_path, text):
    return read_jobs(write(tmp_path / "jobs.toml", f'[[job]]\nmodel_id = 5\nversion = "v1"\n{text}\n'),
                     start="2024-05-01 00:00:00", end="2024-05-01 00:59:00", interval=60)


def from_csv_job(tmp_path, cell):
    return read_jobs(write(tmp_path / "jobs.csv", f"model_id,version,max_missing\n5,v1,{cell}\n"),
                     start="2024-05-01 00:00:00", end="2024-05-01 00:59:00", interval=60)


def from_window(_, value):
    window = pd.DataFrame(plant(3, 3), columns=POINTS, index=pd.date_range(START, periods=3, freq="min"))
    return score_window(morvain.train(plant(300, 1), POINTS), window, max_missing=value)


@pytest.mark.parametrize("give, value, message", [
    (from_window, 1.0, "max_missing = 1.0 is out of range: it must be in [0, 1)"),
    (from_window, "0.5", "max_missing must be a number in [0, 1), got '0.5'"),
    (from_config, "[service]\nmax_missing = 1\n" + MODEL, "service.toml: service.max_missing = 1 is out of range"),
    (from_config, MODEL + "max_missing = -0.1\n", "service.toml: models[0].max_missing = -0.1 is out of range"),
    (from_config, MODEL + "max_missing = nan\n", "service.toml: models[0].max_missing = nan is out of range"),
    (from_config, MODEL + "max_missing = true\n", "service.toml: models[0].max_missing must be a number in [0, 1)"),
    (from_config, MODEL + 'max_missing = "half"\n', "models[0].max_missing must be a number in [0, 1), got 'half'"),
    (from_toml_job, "max_missing = 1.5", "jobs.toml, job 1: max_missing = 1.5 is out of range: it must be in [0, 1)"),
    (from_toml_job, 'max_missing = "x"', "jobs.toml, job 1: max_missing must be a number in [0, 1), got 'x'"),
    (from_csv_job, "2", "jobs.csv, line 2: max_missing = 2.0 is out of range: it must be in [0, 1)"),
    (from_csv_job, "some", "jobs.csv, line 2: max_missing must be a number in [0, 1), got 'some'"),
])
def test_a_share_out_of_range_is_refused_naming_where_it_was_given(tmp_path, give, value, message):
    with pytest.raises(ValueError) as caught:
        give(tmp_path, value)
    assert message in str(caught.value)
    if give is from_config:
        assert str(caught.value).startswith(f"{tmp_path / 'service.toml'}: ")


@pytest.mark.parametrize("argv, message", [
    (["--max-missing", "1"], "--max-missing = 1.0 is out of range: it must be in [0, 1)"),
    (["--max-missing", "-0.5"], "--max-missing = -0.5 is out of range: it must be in [0, 1)"),
    (["--max-missing", "most"], "--max-missing must be a number in [0, 1), got 'most'"),
])
def test_run_and_backfill_refuse_a_share_out_of_range_in_one_line(tmp_path, capsys, argv, message):
    run = ["run", "--model-id", "5", "--start", "2024-05-01 00:00:00", "--end", "2024-05-01 00:59:00",
           "--interval", "60", "--model-store", str(tmp_path / "models.sqlite")]
    backfill = ["backfill", "--jobs", str(tmp_path / "jobs.csv"), "--out", str(tmp_path / "out")]
    for command in (run, backfill):
        assert main(command + argv) == 1
        out, err = capsys.readouterr()
        assert out == "" and err == f"quorvel-monitor: error: {message}\n"


def test_the_service_wide_share_is_the_default_of_its_models(tmp_path):
    cfg = from_config(tmp_path, "[service]\nmax_missing = 0\n" + MODEL + MODEL.replace("1", "2", 1)
                      + "max_missing = 0.3\n")
    assert [m.max_missing for m in cfg.models] == [0.0, 0.3]
    assert from_config(tmp_path, MODEL).models[0].max_missing == 0.5


def test_a_config_without_models_is_named_by_its_file_even_with_history_files(tmp_path):
    with pytest.raises(ConfigError) as caught:
        from_config(tmp_path, '[history]\nsource = "history/"\n')
    assert str(caught.value) == f"{tmp_path / 'service.toml'}: [[models]] must list at least one model"


def status_at_gap(frame):
    return frame["status"][pd.Timestamp(GAP)]


@pytest.mark.parametrize("share, status", [(None, "partial"), ("0.25", "partial"), ("0.2", "missing"), ("0", "missing")])
def test_run_scores_a_sample_with_a_gap_by_the_share_given(site, tmp_path, capsys, share, status):
    out = tmp_path / "scores.parquet"
    argv = ["run", "--model-id", "5", "--start", "2024-05-01 00:00:00", "--end", "2024-05-01 00:59:00",
            "--interval", "60", "--source", str(site / "history.csv"), "--model-store", str(site / "models.sqlite"),
            "--results", str(tmp_path / "results.sqlite"), "--out", str(out)]
    assert main(argv + ([] if share is None else ["--max-missing", share])) == 0
    capsys.readouterr()
    frame = pd.read_parquet(out).set_index("time")
    assert status_at_gap(frame) == status and (frame["status"] == "ok").sum() == 59


@pytest.mark.parametrize("service, model, status", [("", "", "partial"), ("max_missing = 0", "", "missing"),
                                                    ("max_missing = 0", "max_missing = 0.25", "partial")])
def test_the_service_scores_a_sample_with_a_gap_by_its_model_s_share(site, tmp_path, service, model, status):
    cfg = from_config(tmp_path, f"""
        [service]
        port = 0
        {service}
        [history]
        source = "{site / 'history.csv'}"
        [stores]
        models = "{site / 'models.sqlite'}"
        results = "{tmp_path / 'results.sqlite'}"
        [[models]]
        id = 5
        version = "v1"
        period = 3600
        interval = 60
        start = "2024-05-01 00:00:00"
        {model}
    """)
    svc = Service(cfg, clock=ManualClock(datetime(2024, 5, 1, 0, 59, 30)))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        svc.scheduler.loop(until=datetime(2024, 5, 1, 0, 59, 50))
    frame = svc.backend.read("5", "v1", None, None)
    assert len(frame) == 60 and status_at_gap(frame) == status
