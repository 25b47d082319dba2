// Module initialisation: the version check, the module object, then the
// module's statements in source order (imports, the class MSSQL, the three
// functions, the main-module check and `__test__`).
//
// A failing statement ends initialisation; once the module object exists,
// the exception gets one traceback entry "init quorvel" at that statement's
// line.  This file is compiled twice: once as the importable module and once
// with QUORVEL_MAIN_BUILD, which names the module "__main__" so that the
// demonstration driver runs.
#include <array>
#include <cstdio>
#include <span>
#include <string>

#include "capi/error_boundary.hpp"
#include "quorvel/module/bodies.hpp"
#include "quorvel/module/builtins_cache.hpp"
#include "quorvel/module/function_object.hpp"
#include "quorvel/module/function_table.hpp"
#include "quorvel/module/source_lines.hpp"
#include "quorvel/module/traceback.hpp"

namespace quorvel {
namespace {

namespace line = lines::module;

struct ImportStatement {
  int line;
  const char* module;
  const char* bind_as;                 // plain import: the name bound
  std::span<const char* const> names;  // from-import: the names taken
};

constexpr const char* norm_name[] = {"norm"};
constexpr const char* chi2_name[] = {"chi2"};
constexpr const char* f_name[] = {"f"};
constexpr const char* recon_names[] = {"Lars", "recon_fault_diagnosis_r", "recon_fault_diagnosis_r_l"};

const ImportStatement import_statements[] = {
    {8, "time", "time", {}},
    {9, "numpy", "np", {}},
    {10, "pandas", "pd", {}},
    {11, "scipy.stats", nullptr, norm_name},
    {12, "scipy.stats.distributions", nullptr, chi2_name},
    {13, "json", "json", {}},
    {14, "sys", "sys", {}},
    {15, "pymssql", "pymssql", {}},
    {16, "requests", "requests", {}},
    {17, "datetime", "datetime", {}},
    {18, "scipy.stats", nullptr, norm_name},
    {19, "scipy.stats", nullptr, f_name},
    {20, "scipy.stats", nullptr, chi2_name},
    {21, "jenkspy", "jenkspy", {}},
    {22, "xlrd", "xlrd", {}},
    {23, "recon", nullptr, recon_names},
};

struct MethodEntry {
  const FunctionSpec* spec;
  const char* stored_as;  // the private method is kept under its mangled name
};

const MethodEntry mssql_methods[] = {
    {&functions::mssql_init, "__init__"},
    {&functions::mssql_get_connect, "_MSSQL__GetConnect"},
    {&functions::mssql_exec_query, "ExecQuery"},
    {&functions::mssql_exec_non_query, "ExecNonQuery"},
};

const FunctionSpec* const module_functions[] = {&functions::get_model_by_id, &functions::pca,
                                                &functions::get_history_value};

constexpr const char* module_doc =
    "\n"
    "Created on Sun Feb 28 10:04:26 2016\n"
    "PCA source code——————最新更新——————\n"
    "@author: \n";

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "quorvel", module_doc, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

// Warns when the interpreter's major version or the first digit of its minor
// version differs from those the module was built for.
bool check_version() {
  std::array<char, 32> built{};
  std::snprintf(built.data(), built.size(), "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
  std::string running = Py_GetVersion();
  // sys.version is the running interpreter's own account of its version.
  if (PyObject* version = PySys_GetObject("version"); version != nullptr && PyUnicode_Check(version)) {
    if (const char* text = PyUnicode_AsUTF8(version)) running = text;
  }
  PyErr_Clear();
  running = running.substr(0, 3);
  if (running.size() < 3 || built[0] != running[0] || built[2] != running[2]) {
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compiletime version %s of module '%.100s' does not match runtime version %s",
                            built.data(), module_def.m_name, running.c_str()) == 0;
  }
  return true;
}

void run_import(Body& body, const ImportStatement& statement) {
  body.at(statement.line);
  PyObject* globals = body.globals();
  capi::Ref name = capi::str(statement.module);
  if (statement.names.empty()) {
    capi::Ref top = capi::own(PyImport_ImportModuleLevelObject(name.get(), globals, globals, nullptr, 0));
    body.bind(statement.bind_as, top.get());
    return;
  }
  capi::Ref from_list = capi::own(PyTuple_New(static_cast<Py_ssize_t>(statement.names.size())));
  for (size_t n = 0; n < statement.names.size(); ++n)
    PyTuple_SET_ITEM(from_list.get(), n, Py_NewRef(constant(statement.names[n])));
  capi::Ref module =
      capi::own(PyImport_ImportModuleLevelObject(name.get(), globals, globals, from_list.get(), 0));
  for (const char* wanted : statement.names) {
    PyObject* attribute = PyObject_GetAttr(module.get(), constant(wanted));
    if (attribute == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw capi::PyErrorSet{};
      PyErr_Clear();
      capi::raise_format(PyExc_ImportError, "cannot import name %S", constant(wanted));
    }
    body.bind(wanted, capi::Ref::steal(attribute).get());
  }
}

void create_class_mssql(Body& body, std::span<capi::Ref> method_codes) {
  body.at(line::class_mssql);
  capi::Ref ns = capi::own(PyDict_New());
  capi::check(PyDict_SetItemString(ns.get(), "__module__", constant("quorvel")));
  capi::check(PyDict_SetItemString(ns.get(), "__qualname__", constant("MSSQL")));
  for (size_t m = 0; m < std::size(mssql_methods); ++m) {
    body.at(mssql_methods[m].spec->first_line);
    capi::Ref method = make_function(*mssql_methods[m].spec, body.globals(), method_codes[m]);
    capi::check(PyDict_SetItemString(ns.get(), mssql_methods[m].stored_as, method.get()));
  }
  body.at(line::class_mssql);
  capi::Ref bases = capi::own(PyTuple_New(0));
  capi::Ref cls =
      capi::call(reinterpret_cast<PyObject*>(&PyType_Type), constant("MSSQL"), bases.get(), ns.get());
  body.bind("MSSQL", cls.get());
}

// The statements from step 3 on, against the namespace of `module`.
void run_statements(PyObject* module, Body& body) {
  body.at(line::setup);
  capi::Ref builtins_module = capi::own(PyImport_ImportModule("builtins"));
  builtins::set_module(builtins_module.get());
  capi::check(PyDict_SetItemString(body.globals(), "__builtins__", builtins_module.get()));
#ifdef QUORVEL_MAIN_BUILD
  capi::check(PyDict_SetItemString(body.globals(), "__name__", constant("__main__")));
#endif
  PyObject* sys_modules = PyImport_GetModuleDict();
  if (PyDict_GetItemWithError(sys_modules, constant("quorvel")) == nullptr) {
    if (PyErr_Occurred()) throw capi::PyErrorSet{};
    capi::check(PyDict_SetItem(sys_modules, constant("quorvel"), module));
  }
  builtins::fetch_range_nameerror_zip();
  ready_function_type();

  std::array<capi::Ref, std::size(mssql_methods)> method_codes;
  for (size_t m = 0; m < method_codes.size(); ++m) method_codes[m] = make_code(*mssql_methods[m].spec);
  std::array<capi::Ref, std::size(module_functions)> function_codes;
  for (size_t f = 0; f < function_codes.size(); ++f) function_codes[f] = make_code(*module_functions[f]);

  for (const ImportStatement& statement : import_statements) run_import(body, statement);

  create_class_mssql(body, method_codes);

  for (size_t f = 0; f < function_codes.size(); ++f) {
    body.at(module_functions[f]->first_line);
    capi::Ref function = make_function(*module_functions[f], body.globals(), function_codes[f]);
    body.bind(module_functions[f]->name, function.get());
    // The product checks the historian's row times against the ticks it
    // asked for; the call that also answers them rides on the function
    // object, so the namespace and get_history_value itself stay as they are.
    if (module_functions[f] == &functions::get_history_value) {
      capi::Ref with_times = make_function(functions::get_history_value_with_times, body.globals(),
                                           make_code(functions::get_history_value_with_times));
      capi::check(PyObject_SetAttrString(function.get(), "_with_row_times", with_times.get()));
    }
  }

  body.at(line::main_check);
  capi::Ref name = body.global("__name__");
  if (capi::check(PyObject_RichCompareBool(name.get(), constant("__main__"), Py_EQ)) == 1) run_driver(body);

  body.at(line::setup);
  capi::Ref test = capi::own(PyDict_New());
  body.bind("__test__", test.get());
}

PyObject* initialise() {
  if (!check_version()) return nullptr;
  PyObject* created = PyModule_Create2(&module_def, 1013);
  if (created == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init quorvel");
    return nullptr;
  }
  capi::Ref module = capi::Ref::steal(created);
  Body body(PyModule_GetDict(module.get()));
  try {
    run_statements(module.get(), body);
    return module.release();
  } catch (...) {
    capi::set_error_for_current_exception();
  }
  add_traceback_entry("init quorvel", body.line(), body.globals());
  return nullptr;
}

}  // namespace
}  // namespace quorvel

PyMODINIT_FUNC PyInit_quorvel() { return quorvel::initialise(); }
