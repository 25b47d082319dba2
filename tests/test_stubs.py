"""The typed stubs installed for the two extension modules describe the
functions that are really there, with the parameters they really take."""

import ast
import importlib
import inspect
import pathlib

import pytest

import morvain
import quorvel_services

# What each module defines itself (and quorvel re-exports from recon).
OWN = {
    "recon": ["Lars", "recon_fault_diagnosis_r", "recon_fault_diagnosis_r_l", "reconstruction_contributions"],
    "_quorvel_arrays": ["pca_arrays"],
    "quorvel": ["Lars", "recon_fault_diagnosis_r", "recon_fault_diagnosis_r_l", "MSSQL", "get_model_by_ID", "pca",
                "get_history_value"],
}


def stub_tree(module):
    folder = pathlib.Path(module.__file__).parent
    beside = folder / f"{module.__name__}.pyi"
    package = folder / f"{module.__name__}-stubs" / "__init__.pyi"
    assert beside.read_text() == package.read_text()
    return ast.parse(beside.read_text())


def stub_parameters(function: ast.FunctionDef):
    args = function.args
    return [a.arg for a in args.posonlyargs + args.args + args.kwonlyargs]


@pytest.mark.parametrize("name", sorted(OWN))
def test_every_function_has_its_real_parameters(name):
    module = importlib.import_module(name)
    tree = stub_tree(module)
    functions = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    reexported = {alias.asname for node in tree.body if isinstance(node, ast.ImportFrom) and node.module == "recon"
                  for alias in node.names}
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef) and not node.name.startswith("_")}
    assert sorted(set(functions) | reexported | set(classes)) == sorted(OWN[name])
    for function_name, node in functions.items():
        runtime = inspect.signature(getattr(module, function_name))
        assert stub_parameters(node) == list(runtime.parameters), function_name
    for class_name, node in classes.items():
        runtime_class = getattr(module, class_name)
        for method in (n for n in node.body if isinstance(n, ast.FunctionDef)):
            attribute = f"_{class_name}{method.name}" if method.name.startswith("__") and not method.name.endswith("__") \
                else method.name
            assert stub_parameters(method) == list(inspect.signature(getattr(runtime_class, attribute)).parameters)


@pytest.mark.parametrize("package", [morvain, quorvel_services])
def test_the_python_packages_are_marked_typed(package):
    assert (pathlib.Path(package.__file__).parent / "py.typed").is_file()
