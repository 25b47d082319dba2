"""The demonstration driver, run the way a user runs it: `quorvel-main` in a
subprocess.

Around it stand real parts and one stand-in:

- the project's historian, serving a small SQLite store of the ten request
  points on port 9000 (the module's port is fixed) of a loopback address of
  its own (from helpers.free_host), with a spy on its application that
  keeps the query of every request it answers;
- a stand-in `morvain` (morvain.py in a per-test folder put first on
  PYTHONPATH) that answers the lookup from a plan file and appends every
  call to a log file. The lock list that the driver builds never leaves the
  subprocess, so the stand-in, which the driver imports while quorvel is
  initialising, rebinds `pca` in quorvel's namespace (already bound by
  then, and looked up there at the call) to a recorder that logs its lock
  list and data shape and then calls the real `pca`.
"""

import json
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from datetime import datetime, timedelta

import numpy as np
import pytest

import morvain
from helpers import free_host
from quorvel_standins import historian as historian_module
from quorvel_standins.historian import running_historian
from quorvel_standins.historian_store import load_columns

HOST = free_host()
SILENT_HOST = free_host()  # nothing listens here
POINTS = [
    "DCS1:FI1001.PV", "DCS1:FI1002.PV", "DCS1:TI1003.PV", "DCS1:TI1004.PV", "DCS1:PI1005.PV",
    "DCS1:LI1006.PV", "DCS1:AI1007.PV", "DCS1:FI1008.PNT", "DCS1:TI1009.PNT", "DCS1:PI1010.PNT",
]
VERSION = "v-2020-06-10 10:49:08"
START, END = "2020-06-11 08:43:34", "2020-06-12 08:43:34"
SAMPLES = 24 * 12 + 1  # the request's day, every 300000 ms, both ends included

STANDIN = '''
"""Stand-in model store: answers from plan.json, logs to calls.jsonl."""
import json
import os
import sys

import numpy as np

_HERE = os.path.dirname(os.path.abspath(__file__))


def _log(entry):
    with open(os.path.join(_HERE, "calls.jsonl"), "a") as log:
        log.write(json.dumps(entry) + "\\n")


class _Undecidable:
    def __bool__(self):
        raise RuntimeError("this flag has no truth value")


def _value(value):
    # JSON has no object whose truth test fails; the plan names two.
    if value == "<array>":
        return np.array([True, False])
    if value == "<undecidable>":
        return _Undecidable()
    if isinstance(value, dict):
        return {key: _value(item) for key, item in value.items()}
    if isinstance(value, list):
        return [_value(item) for item in value]
    return value


def _record_pca():
    quorvel = sys.modules["quorvel"]
    real = quorvel.pca

    def pca(model, LockVariable, Data_origin):
        _log({"call": "pca", "lock": list(LockVariable), "shape": list(Data_origin.shape)})
        return real(model, LockVariable, Data_origin)

    quorvel.pca = pca


def _lookup(name, args):
    _log({"call": name, "args": list(args)})
    with open(os.path.join(_HERE, "plan.json")) as handle:
        plan = json.load(handle)
    if "raise" in plan:
        raise LookupError(plan["raise"])
    _record_pca()
    return _value(plan["description"])


def get_model_by_ID(*args, **kwargs):
    return _lookup("get_model_by_ID", args)


def get_model_by_id_and_version(*args, **kwargs):
    return _lookup("get_model_by_id_and_version", args)
'''


def plant(n, seed):
    """n samples of ten points moved by three hidden variables, plus noise."""
    rng = np.random.default_rng(seed)
    loadings = rng.normal(size=(3, len(POINTS)))
    return 50 + rng.normal(size=(n, 3)) @ loadings + 0.1 * rng.normal(size=(n, len(POINTS)))


@pytest.fixture(scope="module")
def model_record():
    return morvain.train(plant(500, seed=1), point_names=POINTS, share=0.9)


@pytest.fixture(scope="module")
def historian(tmp_path_factory):
    """The project's historian on HOST:9000; yields the list of request queries."""
    store = tmp_path_factory.mktemp("historian") / "plant.sqlite"
    start = datetime.strptime(START, "%Y-%m-%d %H:%M:%S")
    times = [start + timedelta(minutes=5 * k) for k in range(SAMPLES)]
    values = plant(SAMPLES, seed=2)
    load_columns(store, times, {name: values[:, j].tolist() for j, name in enumerate(POINTS)})

    seen = []
    check = historian_module.HistorianApp.check

    def spy(app, method, target):
        seen.append(target.partition("?")[2])
        return check(app, method, target)

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(historian_module.HistorianApp, "check", spy)
        with running_historian(store, HOST, 9000):
            yield seen


@pytest.fixture
def run_driver(tmp_path, historian):
    """Runs quorvel-main with the stand-in answering `plan`.

    Returns (completed process, stand-in calls, historian queries of this run).
    """
    script = shutil.which("quorvel-main", path=sysconfig.get_path("scripts")) or shutil.which("quorvel-main")
    assert script, "quorvel-main is not installed beside this Python"
    (tmp_path / "morvain.py").write_text(textwrap.dedent(STANDIN))

    def run(plan, host=HOST):
        (tmp_path / "plan.json").write_text(json.dumps(plan))
        (tmp_path / "calls.jsonl").unlink(missing_ok=True)
        historian.clear()
        env = {k: v for k, v in os.environ.items() if not k.startswith(("QUORVEL_", "MORVAIN_"))}
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(tmp_path), env.get("PYTHONPATH")]))
        env["QUORVEL_HISTORIAN_HOST"] = host
        env["QUORVEL_HISTORIAN_TIMEOUT"] = "10"
        done = subprocess.run([script], env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120)
        log = tmp_path / "calls.jsonl"
        calls = [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []
        return done, calls, list(historian)

    return run


def description(record, point_info=None, algorithm="PCA"):
    if point_info is None:
        point_info = [{"name": name, "lock": False} for name in POINTS]
    return {"algorithm": algorithm, "pointInfo": point_info, "para": {"Model_info": record}}


def test_built_in_request_end_to_end(run_driver, model_record):
    done, calls, queries = run_driver({"description": description(model_record)})

    assert done.returncode == 0, done.stderr
    # only the versioned lookup, with the request's id and version
    assert calls[0] == {"call": "get_model_by_id_and_version", "args": [4356, VERSION]}
    assert calls[1:] == [{"call": "pca", "lock": [], "shape": [SAMPLES, len(POINTS)]}]
    # one request per point, in the request's order, over the request's window
    expected = [
        f"ItemName={name.replace(':', '%3A')}&StartingTime=2020-06-11+08%3A43%3A34"
        "&TerminalTime=2020-06-12+08%3A43%3A34&SamplingPeriod=300000"
        for name in POINTS
    ]
    assert queries == expected
    # exactly one line: the seconds pca took, in Python's own float text
    lines = done.stdout.splitlines()
    assert len(lines) == 1 and done.stdout == lines[0] + "\n"
    seconds = float(lines[0])
    assert repr(seconds) == lines[0] and 0 <= seconds < 60


@pytest.mark.parametrize("algorithm", ["pca", "PLS", None])
def test_only_pca_models_go_on(run_driver, model_record, algorithm):
    done, calls, queries = run_driver({"description": description(model_record, algorithm=algorithm)})

    assert done.returncode == 0, done.stderr
    assert done.stdout == ""
    assert queries == []
    assert [call["call"] for call in calls] == ["get_model_by_id_and_version"]


UNLOCKED = {"lock": False}

LOCK_CASES = {
    "true, false, missing": (
        [{"lock": True}, {"lock": False}, {"lock": True}, {"name": "no flag"}] + [UNLOCKED] * 6,
        [0, 2],
    ),
    # Every subprocess costs a second of imports, so one list carries the
    # other kinds: items that are not mappings, truthy values that are not
    # True, and flags whose truth test raises.
    "items of every kind": (
        [
            "DCS1:FI1001.PV", 7, None, [True],  # not mappings
            {"lock": 1}, {"lock": "no"}, {"lock": 0},  # truth of other values
            {"lock": "<array>"}, {"lock": "<undecidable>"},  # truth test fails
            {"lock": True},
        ],
        [4, 5, 9],
    ),
    "empty": ([], []),
}


@pytest.mark.parametrize("point_info, lock", LOCK_CASES.values(), ids=LOCK_CASES.keys())
def test_lock_list_from_point_info(run_driver, model_record, point_info, lock):
    done, calls, queries = run_driver({"description": description(model_record, point_info)})

    assert done.returncode == 0, done.stderr
    assert calls[1:] == [{"call": "pca", "lock": lock, "shape": [SAMPLES, len(POINTS)]}]
    assert len(queries) == len(POINTS)
    assert len(done.stdout.splitlines()) == 1


def without(record, *path):
    """A copy of the description record with the key at `path` removed."""
    copy = json.loads(json.dumps(record))
    where = copy
    for key in path[:-1]:
        where = where[key]
    del where[path[-1]]
    return copy


FAILURES = {
    "lookup raises": (lambda d: {"raise": "model 4356 is not stored"}, HOST, 246,
                      "LookupError: model 4356 is not stored"),
    "no algorithm": (lambda d: {"description": without(d, "algorithm")}, HOST, 248, "KeyError: 'algorithm'"),
    "no Model_info": (lambda d: {"description": without(d, "para", "Model_info")}, HOST, 262,
                      "KeyError: 'Model_info'"),
    "historian unreachable": (lambda d: {"description": d}, SILENT_HOST, 263, "requests.exceptions.ConnectionError"),
}


@pytest.mark.parametrize("plan, host, line, message", FAILURES.values(), ids=FAILURES.keys())
def test_failures_propagate_with_the_init_entry(run_driver, model_record, plan, host, line, message):
    done, calls, queries = run_driver(plan(description(model_record)), host=host)

    assert done.returncode == 1
    assert done.stdout == ""
    assert f'File "quorvel", line {line}, in init quorvel' in done.stderr
    assert message in done.stderr.rstrip().splitlines()[-1]
    assert "pca" not in [call["call"] for call in calls]
    if line < 263:
        assert queries == []
