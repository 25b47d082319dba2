/*
 * Supplies a running body with interned strings and resolves names for it, in the function's own
 * namespace first and then in the builtins module.
 */
#include "quorvel/module/body.hpp"

#include <string>
#include <unordered_map>

#include "quorvel/module/builtins_cache.hpp"

namespace quorvel {

PyObject* constant(std::string_view text) {
  static std::unordered_map<std::string_view, PyObject*> interned;
  if (auto found = interned.find(text); found != interned.end()) return found->second;
  PyObject* s = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (s == nullptr) throw capi::PyErrorSet{};
  // Interning may replace `s` with an equal string that already exists, so the map key has to be
  // taken from `s` after this call.
  PyUnicode_InternInPlace(&s);
  // The key must outlive the map: keep it in the interned string's storage.
  interned.emplace(std::string_view(PyUnicode_AsUTF8(s), text.size()), s);
  return s;
}

capi::Ref lookup_global(PyObject* globals, PyObject* name) {
  // A null with no error set means the name is absent; a failed lookup skips the builtins and
  // keeps its own error.
  PyObject* found = PyDict_GetItemWithError(globals, name);
  if (found == nullptr && !PyErr_Occurred() && builtins::module() != nullptr) {
    found = PyDict_GetItemWithError(PyModule_GetDict(builtins::module()), name);
  }
  if (found == nullptr) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw capi::PyErrorSet{};
  }
  return capi::Ref::borrow(found);
}

capi::Ref Body::global(std::string_view name) const { return lookup_global(globals_, constant(name)); }

void Body::bind(std::string_view name, PyObject* value) const {
  capi::check(PyDict_SetItem(globals_, constant(name), value));
}

}  // namespace quorvel
