"""Each package's failures share one root, and the command lines report
only those as one line: anything else is a bug and shows its traceback."""

import importlib
import inspect
import pkgutil

import pytest

import morvain
import quorvel_services
import quorvel_standins
from morvain import cli as morvain_cli
from morvain.errors import MorvainError
from quorvel_services.errors import QuorvelError
from quorvel_services.cli import main as monitor_main


def exception_classes(package):
    for info in pkgutil.walk_packages(package.__path__, package.__name__ + "."):
        if info.name.endswith(".__main__"):  # importing it runs the program
            continue
        module = importlib.import_module(info.name)
        for _, value in inspect.getmembers(module, inspect.isclass):
            if issubclass(value, Exception) and not issubclass(value, Warning) and value.__module__ == info.name:
                yield value


@pytest.mark.parametrize("package, root", [(morvain, MorvainError), (quorvel_services, QuorvelError),
                                           (quorvel_standins, QuorvelError)])
def test_every_exception_of_a_package_has_its_root(package, root):
    classes = list(exception_classes(package))
    assert len(classes) > 3
    assert [c.__qualname__ for c in classes if not issubclass(c, root)] == []
    names = [c.__name__ for c in classes]
    assert sorted(set(n for n in names if names.count(n) > 1)) == []


def test_the_fitting_builtins_still_catch_them():
    from quorvel_services.backfill.jobs import JobFileError
    from quorvel_standins.historian_store import UnknownPointError

    assert issubclass(morvain.InputError, ValueError) and issubclass(morvain.NotStoredError, LookupError)
    assert issubclass(JobFileError, ValueError) and issubclass(UnknownPointError, LookupError)


def a_bug(*args, **kwargs):
    return {}["no such key"]


@pytest.mark.parametrize("program, argv, where", [
    (monitor_main, ["results", "--model-id", "1"], "quorvel_services.cli.command_results.run"),
    (morvain_cli.main, ["list"], "morvain.cli._list"),
])
def test_a_bug_shows_its_traceback_and_exits_70(monkeypatch, capsys, tmp_path, program, argv, where):
    monkeypatch.setenv("MORVAIN_STORE", str(tmp_path / "models.sqlite"))
    monkeypatch.setenv("QUORVEL_RESULTS", str(tmp_path / "results.sqlite"))
    monkeypatch.delenv("QUORVEL_CONFIG", raising=False)
    module, name = where.rsplit(".", 1)
    monkeypatch.setattr(importlib.import_module(module), name, a_bug)
    assert program(argv) == 70
    err = capsys.readouterr().err
    assert err.startswith("Traceback (most recent call last):") and "KeyError: 'no such key'" in err
