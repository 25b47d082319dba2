"""The module's exported surface: namespace, class, function objects, calling
rules, name lookup at each use, traceback entries and initialisation."""

import ast
import builtins
import ctypes
import inspect
import json
import subprocess
import sys
import textwrap
import types

import numpy
import pytest
import requests
import scipy.stats

import quorvel
from helpers import make_model, module_entries


def c_call(fn, args, kwargs):
    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
    return call(fn, args, kwargs)


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)


def test_namespace_binds_the_statements_in_order():
    # In a fresh process: tests that delete and restore an attribute move it
    # to the end of the namespace's order.
    done = run_python("import quorvel; print(list(vars(quorvel)))")
    names = [n for n in ast.literal_eval(done.stdout) if n not in ("__name__", "__doc__", "__package__", "__loader__",
                                                      "__spec__", "__file__")]
    assert names == ["__builtins__", "time", "np", "pd", "norm", "chi2", "json", "sys", "pymssql", "requests",
                     "datetime", "f", "jenkspy", "xlrd", "Lars", "recon_fault_diagnosis_r",
                     "recon_fault_diagnosis_r_l", "MSSQL", "get_model_by_ID", "pca", "get_history_value",
                     "__test__"]
    assert quorvel.np is numpy and quorvel.json is json and quorvel.requests is requests
    assert quorvel.norm is scipy.stats.norm and quorvel.chi2 is scipy.stats.chi2 and quorvel.f is scipy.stats.f
    import recon
    assert quorvel.Lars is recon.Lars
    assert quorvel.__builtins__ is __builtins__ or quorvel.__builtins__ is sys.modules["builtins"]
    for unbound in ("numpy", "pandas", "scipy", "recon"):
        assert unbound not in vars(quorvel)
    assert quorvel.__test__ == {}
    assert quorvel.__name__ == "quorvel"


def test_module_docstring():
    lines = quorvel.__doc__.split("\n")
    assert lines[0] == "" and lines[1] == "Created on Sun Feb 28 10:04:26 2016"
    assert lines[2].startswith("PCA source code") and "—最新更新—" in lines[2]
    assert lines[3].startswith("@author") and lines[4] == ""


def test_class_mssql():
    cls = quorvel.MSSQL
    assert type(cls) is type and cls.__bases__ == (object,)
    assert cls.__module__ == "quorvel" and cls.__qualname__ == "MSSQL" and cls.__doc__ is None
    own = [n for n in vars(cls) if n not in ("__dict__", "__weakref__", "__doc__")]
    assert own == ["__module__", "__init__", "_MSSQL__GetConnect", "ExecQuery", "ExecNonQuery"]
    assert "__GetConnect" not in vars(cls)


FUNCTIONS = [
    # reached as, __name__, __qualname__, parameters, first line
    (lambda: quorvel.MSSQL.__init__, "__init__", "MSSQL.__init__", ("self", "host", "user", "pwd", "database"), 40),
    (lambda: vars(quorvel.MSSQL)["_MSSQL__GetConnect"], "__GetConnect", "MSSQL.__GetConnect", ("self",), 46),
    (lambda: quorvel.MSSQL.ExecQuery, "ExecQuery", "MSSQL.ExecQuery", ("self", "sql", "params"), 60),
    (lambda: quorvel.MSSQL.ExecNonQuery, "ExecNonQuery", "MSSQL.ExecNonQuery", ("self", "sql"), 73),
    (lambda: quorvel.get_model_by_ID, "get_model_by_ID", "get_model_by_ID", ("model_id",), 89),
    (lambda: quorvel.pca, "pca", "pca", ("model", "LockVariable", "Data_origin"), 96),
    (lambda: quorvel.get_history_value, "get_history_value", "get_history_value", ("points", "time", "interval"), 214),
]


@pytest.mark.parametrize("reach, name, qualname, parameters, first_line", FUNCTIONS, ids=[f[1] for f in FUNCTIONS])
def test_function_attributes(reach, name, qualname, parameters, first_line):
    fn = reach()
    assert fn.__name__ == name and fn.__qualname__ == qualname and fn.__module__ == "quorvel"
    assert fn.__globals__ is vars(quorvel)
    assert fn.__kwdefaults__ is None and fn.__annotations__ == {} and fn.__closure__ is None
    assert fn.__defaults__ == ((None,) if name == "ExecQuery" else None)
    assert isinstance(fn.__dict__, dict)
    code = fn.__code__
    assert isinstance(code, types.CodeType)
    assert code.co_name == name and code.co_filename == "quorvel" and code.co_firstlineno == first_line
    assert code.co_argcount == len(parameters) and code.co_varnames[:len(parameters)] == parameters
    assert list(inspect.signature(fn).parameters) == list(parameters)


def test_docstrings():
    assert quorvel.MSSQL._MSSQL__GetConnect.__doc__ == "\n        得到连接信息\n        返回: conn.cursor()\n        "
    assert quorvel.MSSQL.ExecQuery.__doc__ == (
        "\n        执行查询语句\n        返回的是一个包含tuple的list，list的元素是记录行，tuple的元素是每行记录的字段\n        ")
    assert quorvel.MSSQL.ExecNonQuery.__doc__ == (
        "\n        执行非查询语句\n\n        调用示例：\n            cur = self.__GetConnect()\n"
        "            cur.execute(sql)\n            self.conn.commit()\n            self.conn.close()\n        ")
    for fn in (quorvel.get_model_by_ID, quorvel.pca, quorvel.get_history_value, quorvel.MSSQL.__init__):
        assert fn.__doc__ is None


def test_methods_bind_to_instances():
    helper = quorvel.MSSQL("h", "u", "p", "db")
    assert isinstance(helper.ExecQuery, types.MethodType) and helper.ExecQuery.__self__ is helper
    assert quorvel.MSSQL.__dict__["ExecQuery"].__get__(None, quorvel.MSSQL) is quorvel.MSSQL.ExecQuery
    assert vars(helper) == {"host": "h", "user": "u", "pwd": "p", "db": "db"}


CALLING_RULES = [
    # call, expected TypeError message, traceback entry (None: no entry added)
    (lambda: quorvel.pca(1, 2), "pca() takes exactly 3 positional arguments (2 given)", ("quorvel.pca", 96)),
    (lambda: quorvel.pca(1, 2, 3, 4), "pca() takes exactly 3 positional arguments (4 given)", ("quorvel.pca", 96)),
    (lambda: quorvel.pca(1, Data_origin=3), "pca() takes exactly 3 positional arguments (1 given)",
     ("quorvel.pca", 96)),
    (lambda: quorvel.pca(1, 2, 3, model=1), "pca() got multiple values for keyword argument 'model'",
     ("quorvel.pca", 96)),
    (lambda: quorvel.pca(1, 2, 3, modle=1), "pca() got an unexpected keyword argument 'modle'", ("quorvel.pca", 96)),
    (lambda: quorvel.pca(1, 2, Data_origin=3, **{"x": 1}), "pca() got an unexpected keyword argument 'x'",
     ("quorvel.pca", 96)),
    # The interpreter refuses non-string keywords before a call from Python
    # code; C callers can still pass them.
    (lambda: c_call(quorvel.pca, (1, 2, 3), {1: 2}), "pca() keywords must be strings", ("quorvel.pca", 96)),
    (lambda: quorvel.get_history_value("a", "b"), "get_history_value() takes exactly 3 positional arguments (2 given)",
     ("quorvel.get_history_value", 214)),
    (lambda: quorvel.MSSQL(1, 2, 3), "__init__() takes exactly 5 positional arguments (4 given)",
     ("quorvel.MSSQL.__init__", 40)),
    (lambda: quorvel.MSSQL(1, 2, 3, 4, pwd=5), "__init__() got multiple values for keyword argument 'pwd'",
     ("quorvel.MSSQL.__init__", 40)),
    (lambda: quorvel.MSSQL(1, 2, 3, 4).ExecNonQuery(), "ExecNonQuery() takes exactly 2 positional arguments (1 given)",
     ("quorvel.MSSQL.ExecNonQuery", 73)),
    (lambda: quorvel.MSSQL(1, 2, 3, 4).ExecQuery(), "ExecQuery() takes from 2 to 3 positional arguments (1 given)",
     ("quorvel.MSSQL.ExecQuery", 60)),
    (lambda: quorvel.MSSQL(1, 2, 3, 4).ExecQuery(1, 2, 3), "ExecQuery() takes from 2 to 3 positional arguments (4 given)",
     ("quorvel.MSSQL.ExecQuery", 60)),
    (lambda: quorvel.MSSQL(1, 2, 3, 4).ExecQuery(params=1), "ExecQuery() takes from 2 to 3 positional arguments (1 given)",
     ("quorvel.MSSQL.ExecQuery", 60)),
    (lambda: quorvel.get_model_by_ID(model_id=1), "get_model_by_ID() takes no keyword arguments", None),
    (lambda: quorvel.get_model_by_ID(), "get_model_by_ID() takes exactly one argument (0 given)", None),
    (lambda: quorvel.get_model_by_ID(1, 2), "get_model_by_ID() takes exactly one argument (2 given)", None),
    (lambda: quorvel.MSSQL(1, 2, 3, 4)._MSSQL__GetConnect(1), "__GetConnect() takes exactly one argument (2 given)",
     None),
]


@pytest.mark.parametrize("call, message, entry", CALLING_RULES, ids=[c[1] for c in CALLING_RULES])
def test_calling_rules(call, message, entry):
    with pytest.raises(TypeError) as excinfo:
        call()
    assert str(excinfo.value) == message
    assert module_entries(excinfo) == ([entry] if entry else [])


def test_keywords_bind_by_name_in_any_order():
    helper = quorvel.MSSQL(database="d", pwd="p", user="u", host="h")
    assert (helper.host, helper.user, helper.pwd, helper.db) == ("h", "u", "p", "d")


def test_names_are_looked_up_at_each_use(monkeypatch):
    monkeypatch.delattr(quorvel, "np")
    with pytest.raises(NameError, match="^name 'np' is not defined$") as excinfo:
        quorvel.pca({"Train_X_mean": [0.0], "Train_X_std": [1.0], "featValue": [1.0]}, [], numpy.zeros((1, 1)))
    assert module_entries(excinfo) == [("quorvel.pca", 98)]
    monkeypatch.undo()
    assert quorvel.np is numpy

    seen = []

    class Replacement:
        @staticmethod
        def get(url, **kwargs):
            seen.append(url)
            raise RuntimeError("replacement used")

    monkeypatch.setattr(quorvel, "requests", Replacement)
    with pytest.raises(RuntimeError, match="replacement used") as excinfo:
        quorvel.get_history_value("P1", "2020-01-01 00:00:00,2020-01-01 01:00:00", 1000)
    assert module_entries(excinfo) == [("quorvel.get_history_value", 226)]
    assert len(seen) == 1


def test_builtins_are_the_second_stop(monkeypatch):
    # pca looks `np` up at each use: in the module namespace first, where it
    # shadows a builtin of the same name, then in the builtins module.
    model, X = make_model(4)
    looked_up = []

    class BuiltinNumpy:
        def __getattr__(self, name):
            looked_up.append(name)
            return getattr(numpy, name)

    monkeypatch.setattr(builtins, "np", BuiltinNumpy(), raising=False)
    expected = quorvel.pca(model, [], X[:3])
    assert looked_up == []
    monkeypatch.delattr(quorvel, "np")
    assert quorvel.pca(model, [], X[:3]) == expected
    assert {"array", "eye", "zeros"} <= set(looked_up)


def test_plain_import_prints_nothing():
    done = run_python("import quorvel")
    assert done.returncode == 0 and done.stdout == "" and done.stderr == ""


INIT_FAILURES = [
    ("sys.modules['recon'] = None", "ModuleNotFoundError", 23, []),
    ("""
     m = types.ModuleType('recon'); m.Lars = 1; m.recon_fault_diagnosis_r = 2
     sys.modules['recon'] = m
     """, "ImportError: cannot import name recon_fault_diagnosis_r_l", 23, ["Lars", "recon_fault_diagnosis_r"]),
    ("sys.modules['xlrd'] = None", "ModuleNotFoundError", 22, ["jenkspy"]),
]


@pytest.mark.parametrize("setup, error, line, bound", INIT_FAILURES, ids=["no recon", "recon lacks r_l", "no xlrd"])
def test_failed_initialisation(setup, error, line, bound):
    done = run_python(f"""
        import sys, types, traceback
        {textwrap.indent(textwrap.dedent(setup), '        ').strip()}
        try:
            import quorvel
        except ImportError as e:
            last = traceback.extract_tb(e.__traceback__)[-1]
            print(type(e).__name__ + ': ' + str(e))
            print(last.name, last.filename, last.lineno)
            module = sys.modules['quorvel']
            print(sorted(n for n in {bound!r} if n in vars(module)))
    """)
    lines = done.stdout.splitlines()
    assert done.returncode == 0, done.stderr
    assert lines[0].startswith(error)
    assert lines[1] == f"init quorvel quorvel {line}"
    assert lines[2] == repr(sorted(bound))


def test_version_mismatch_warns_then_imports():
    done = run_python("""
        import sys, warnings
        sys.version = '3.7.9 (default) [GCC]'
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter('always')
            import quorvel
        print([str(w.message) for w in caught if w.category is RuntimeWarning])
        print(callable(quorvel.pca))
    """)
    built = f"{sys.version_info.major}.{sys.version_info.minor}"
    assert done.stdout.splitlines() == [
        repr([f"compiletime version {built} of module 'quorvel' does not match runtime version 3.7"]), "True"]


def test_version_mismatch_as_error_fails_without_init_entry():
    done = run_python("""
        import sys, warnings, traceback
        sys.version = '2.7.18'
        warnings.simplefilter('error', RuntimeWarning)
        try:
            import quorvel
        except RuntimeWarning as e:
            print('RuntimeWarning', [f.name for f in traceback.extract_tb(e.__traceback__)])
    """)
    assert done.stdout.startswith("RuntimeWarning") and "init quorvel" not in done.stdout
