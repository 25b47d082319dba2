/*
 * Makes the module's C++ bodies callable from Python as objects that look like ordinary functions.
 * ready_function_type() has to run before make_function(), which allocates from the type it fills
 * in and takes a code object such as make_code() builds. A call passes from function_call to
 * run_body, which binds the arguments, runs the spec's body inside the error boundary and, if that
 * fails, adds a traceback entry at the line the body last marked.
 */
#include "quorvel/module/function_object.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "capi/error_boundary.hpp"
#include "quorvel/module/argument_binding.hpp"
#include "quorvel/module/traceback.hpp"

namespace quorvel {
namespace {

// The object pointers are owned references released by function_clear, except `weakrefs`, which
// the weak reference machinery manages. `spec` is a plain pointer, so the FunctionSpec must
// outlive the function object.
struct FunctionObject {
  PyObject_HEAD
  const FunctionSpec* spec;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  // Serves introspection through `__defaults__`; bind_arguments fills an omitted optional
  // parameter with None without reading it.
  PyObject* defaults;
  PyObject* annotations;
  PyObject* globals;
  PyObject* code;
  // Null until an attribute is stored or `__dict__` is first read.
  PyObject* dict;
  PyObject* weakrefs;
};

// Static type: its slots are filled in by ready_function_type(); the brace
// initialiser sets only the object header.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject function_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

// The largest parameter list of the module's functions; bound arguments live
// on the stack, so a call allocates nothing for them.
constexpr size_t kMaxParameters = 8;

PyObject* run_body(FunctionObject* f, std::span<PyObject* const> positional,
                   std::span<const Keyword> keywords) {
  const FunctionSpec& spec = *f->spec;
  std::array<PyObject*, kMaxParameters> bound{};
  std::span<PyObject*> parameters(bound.data(), spec.parameters.size());
  // The name passed is the current `__name__`, so renaming a function changes its argument errors,
  // while traceback entries keep the spec's name.
  if (!bind_arguments(spec, f->name, positional, keywords, parameters)) {
    // A single-positional function reports a bad call without a traceback entry of its own.
    if (spec.style == CallingStyle::positional_or_keyword)
      add_traceback_entry(spec.traceback_name, spec.first_line, f->globals);
    return nullptr;
  }
  Body body(f->globals);
  // A failure before the body marks its first statement is thus reported at the function's first
  // line.
  body.at(spec.first_line);
  // `body` lives outside the lambda so that its line can still be read after the boundary has
  // turned an exception into a null result.
  PyObject* result =
      capi::boundary([&] { return spec.body(body, Args(parameters.data(), parameters.size())); });
  if (result == nullptr) add_traceback_entry(spec.traceback_name, body.line(), f->globals);
  return result;
}

// Calls arrive through tp_call rather than vectorcall: the host's vectorcall
// bridge refuses non-string keywords before the function sees them, and the
// calling rules report those themselves.
PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Holds borrowed pairs, which `kwargs` keeps alive during the call; it stays empty when the call
  // has no keywords.
  std::vector<Keyword> keywords;
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) keywords.push_back({key, value});
  }
  return run_body(as_function(self),
                  {PySequence_Fast_ITEMS(args), static_cast<size_t>(PyTuple_GET_SIZE(args))}, keywords);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  // Without an instance the function itself is returned; otherwise the bound method passes `obj`
  // as the first positional argument.
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Must visit the same owned fields that function_clear releases, or the collector misjudges
// cycles, such as a namespace that holds a function whose `globals` is that namespace.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
  FunctionObject* f = as_function(self);
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->defaults);
  Py_VISIT(f->annotations);
  Py_VISIT(f->globals);
  Py_VISIT(f->code);
  Py_VISIT(f->dict);
  return 0;
}

int function_clear(PyObject* self) {
  FunctionObject* f = as_function(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->code);
  Py_CLEAR(f->dict);
  return 0;
}

void function_dealloc(PyObject* self) {
  // Untracking comes first so that the collector cannot traverse a half-cleared object. It also
  // accepts an object never tracked, as when make_function fails midway.
  PyObject_GC_UnTrack(self);
  if (as_function(self)->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  function_clear(self);
  Py_TYPE(self)->tp_free(self);
}

// A text attribute that may be replaced by another text, like a function's.
template <PyObject* FunctionObject::* Field>
int set_text(PyObject* self, PyObject* value, void* closure) {
  // A null value means the attribute is being deleted, which is refused like a non-string.
  // `closure` carries the attribute name for the message.
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", static_cast<const char*>(closure));
    return -1;
  }
  // The macro stores the new reference before releasing the old one, whose destruction may run
  // other code.
  Py_XSETREF(as_function(self)->*Field, Py_NewRef(value));
  return 0;
}

template <PyObject* FunctionObject::* Field>
PyObject* get_field(PyObject* self, void*) {
  return Py_NewRef(as_function(self)->*Field);
}

template <PyObject* FunctionObject::* Field>
int set_any(PyObject* self, PyObject* value, void*) {
  // Deleting the attribute stores None, so `del f.__doc__` leaves `f.__doc__` as None.
  Py_XSETREF(as_function(self)->*Field, Py_NewRef(value != nullptr ? value : Py_None));
  return 0;
}

PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* get_closure(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* get_dict(PyObject* self, void*) {
  FunctionObject* f = as_function(self);
  if (f->dict == nullptr && (f->dict = PyDict_New()) == nullptr) return nullptr;
  return Py_NewRef(f->dict);
}

// An entry with a null setter is read-only from Python. The last column reaches set_text as
// `closure`.
PyGetSetDef function_getset[] = {
    {"__name__", get_field<&FunctionObject::name>, set_text<&FunctionObject::name>, nullptr,
     const_cast<char*>("__name__")},
    {"__qualname__", get_field<&FunctionObject::qualname>, set_text<&FunctionObject::qualname>, nullptr,
     const_cast<char*>("__qualname__")},
    {"__module__", get_field<&FunctionObject::module>, set_any<&FunctionObject::module>, nullptr, nullptr},
    {"__doc__", get_field<&FunctionObject::doc>, set_any<&FunctionObject::doc>, nullptr, nullptr},
    {"__defaults__", get_field<&FunctionObject::defaults>, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_field<&FunctionObject::annotations>, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__globals__", get_field<&FunctionObject::globals>, nullptr, nullptr, nullptr},
    {"__code__", get_field<&FunctionObject::code>, nullptr, nullptr, nullptr},
    {"__dict__", get_dict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

// __code__: a code object for signature inspection and tracebacks.  It is
// compiled from a stub with the function's parameters and locals, then given
// the function's name, file and first line; the work is done in C++.
capi::Ref make_code(const FunctionSpec& spec) {
  // For a function f with parameters a, b and locals x, y the stub is `def f(a, b):` with the body
  // `x = y = None`; without locals the body is just `None`.
  std::string source = "def " + std::string(spec.name) + "(";
  for (size_t p = 0; p < spec.parameters.size(); ++p) {
    if (p != 0) source += ", ";
    source += spec.parameters[p];
  }
  source += "):\n    ";
  for (const char* local : spec.locals) source += std::string(local) + " = ";
  source += "None\n";
  capi::Ref module_code = capi::own(Py_CompileString(source.c_str(), kSourceFile, Py_file_input));
  capi::Ref consts = capi::attr(module_code.get(), "co_consts");
  capi::Ref stub;
  // Compiling in file mode yields the module's code; the function's own code is the one code
  // object among its constants.
  for (Py_ssize_t c = 0; c < PyTuple_GET_SIZE(consts.get()); ++c) {
    if (PyCode_Check(PyTuple_GET_ITEM(consts.get(), c)))
      stub = capi::Ref::borrow(PyTuple_GET_ITEM(consts.get(), c));
  }
  // Code objects are immutable, so `replace` returns an altered copy.
  capi::Ref replace = capi::attr(stub.get(), "replace");
  capi::Ref kwargs = capi::own(PyDict_New());
  capi::check(PyDict_SetItemString(kwargs.get(), "co_firstlineno",
                                   capi::own(PyLong_FromLong(spec.first_line)).get()));
#if PY_VERSION_HEX >= 0x030B0000
  // The field exists from Python 3.11 on. The stub is compiled at top level, so a method would
  // otherwise lack its class prefix.
  capi::check(PyDict_SetItemString(kwargs.get(), "co_qualname", capi::str(spec.qualname).get()));
#endif
  capi::Ref no_args = capi::own(PyTuple_New(0));
  return capi::own(PyObject_Call(replace.get(), no_args.get(), kwargs.get()));
}

void ready_function_type() {
  if (function_type.tp_flags & Py_TPFLAGS_READY) return;
  function_type.tp_name = "quorvel_function";
  function_type.tp_basicsize = sizeof(FunctionObject);
  // The method-descriptor flag lets the interpreter skip the temporary bound method and pass the
  // instance directly, which relies on function_descr_get binding in the ordinary way.
  function_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR;
  function_type.tp_doc = "Function of the quorvel module.";
  function_type.tp_dealloc = function_dealloc;
  function_type.tp_traverse = function_traverse;
  function_type.tp_clear = function_clear;
  function_type.tp_call = function_call;
  function_type.tp_descr_get = function_descr_get;
  function_type.tp_repr = function_repr;
  function_type.tp_getset = function_getset;
  function_type.tp_dictoffset = offsetof(FunctionObject, dict);
  function_type.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
  // Also inherits generic attribute access and sets the tp_free that matches PyObject_GC_New.
  capi::check(PyType_Ready(&function_type));
}

capi::Ref make_function(const FunctionSpec& spec, PyObject* globals, capi::Ref code) {
  // run_body binds into a fixed array of this size, so a longer list must be refused here.
  if (spec.parameters.size() > kMaxParameters) capi::raise(PyExc_SystemError, "too many parameters");
  capi::Ref defaults = capi::Ref::borrow(Py_None);
  if (spec.optional_count > 0) {
    // An optional count of 2 gives `(None, None)`. PyTuple_SET_ITEM steals a reference, hence the
    // new one for each slot.
    defaults = capi::own(PyTuple_New(spec.optional_count));
    for (int d = 0; d < spec.optional_count; ++d) PyTuple_SET_ITEM(defaults.get(), d, Py_NewRef(Py_None));
  }
  capi::Ref annotations = capi::own(PyDict_New());
  FunctionObject* f = PyObject_GC_New(FunctionObject, &function_type);
  if (f == nullptr) throw capi::PyErrorSet{};
  // The allocation leaves these fields uninitialised, so each gets a value or null before anything
  // can fail and run function_dealloc.
  f->spec = &spec;
  f->name = nullptr;
  f->qualname = nullptr;
  f->module = nullptr;
  f->doc = nullptr;
  f->defaults = defaults.release();
  f->annotations = annotations.release();
  f->globals = Py_NewRef(globals);
  f->code = code.release();
  f->dict = nullptr;
  f->weakrefs = nullptr;
  // From here a throw releases the half-built object through function_dealloc, which copes with
  // null fields.
  capi::Ref function = capi::Ref::steal(reinterpret_cast<PyObject*>(f));
  f->name = PyUnicode_FromString(spec.name);
  f->qualname = PyUnicode_FromString(spec.qualname);
  f->module = PyUnicode_FromString("quorvel");
  f->doc = spec.doc != nullptr ? PyUnicode_FromString(spec.doc) : Py_NewRef(Py_None);
  if (f->name == nullptr || f->qualname == nullptr || f->module == nullptr || f->doc == nullptr)
    throw capi::PyErrorSet{};
  // Tracking waits until the fields are complete, so the collector does not see a partly built
  // object.
  PyObject_GC_Track(function.get());
  return function;
}

}  // namespace quorvel
