#include "quorvel/module/argument_binding.hpp"

namespace quorvel {
namespace {

// The count rules' message.  A function whose parameters all come without
// a default takes exactly their number; one with defaults (ExecQuery) names
// both of its bounds, whichever of them the call missed.
bool raise_count(const FunctionSpec& spec, PyObject* name, Py_ssize_t given) {
  const auto n = static_cast<Py_ssize_t>(spec.parameters.size());
  const Py_ssize_t required = n - spec.optional_count;
  if (required == n) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 PyUnicode_AsUTF8(name), "exactly", n, n == 1 ? "" : "s", given);
  } else {
    PyErr_Format(PyExc_TypeError, "%.200s() takes from %zd to %zd positional arguments (%zd given)",
                 PyUnicode_AsUTF8(name), required, n, given);
  }
  return false;
}

bool keyword_is(PyObject* keyword, const char* parameter) {
  return PyUnicode_Check(keyword) && PyUnicode_CompareWithASCIIString(keyword, parameter) == 0;
}

// Position of the parameter that `keyword` names, or -1.
Py_ssize_t parameter_index(const FunctionSpec& spec, PyObject* keyword) {
  for (size_t p = 0; p < spec.parameters.size(); ++p) {
    if (keyword_is(keyword, spec.parameters[p])) return static_cast<Py_ssize_t>(p);
  }
  return -1;
}

bool bind_single(PyObject* name, std::span<PyObject* const> positional, std::span<const Keyword> keywords,
                 std::span<PyObject*> bound) {
  if (!keywords.empty()) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", PyUnicode_AsUTF8(name));
    return false;
  }
  if (positional.size() != 1) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", PyUnicode_AsUTF8(name),
                 static_cast<Py_ssize_t>(positional.size()));
    return false;
  }
  bound[0] = positional[0];
  return true;
}

}  // namespace

bool bind_arguments(const FunctionSpec& spec, PyObject* name, std::span<PyObject* const> positional,
                    std::span<const Keyword> keywords, std::span<PyObject*> bound) {
  if (spec.style == CallingStyle::single_positional) return bind_single(name, positional, keywords, bound);

  const auto n = static_cast<Py_ssize_t>(spec.parameters.size());
  const Py_ssize_t required = n - spec.optional_count;
  const auto given = static_cast<Py_ssize_t>(positional.size());

  // Rule 1: too many positionals, or too few with no keywords to make up.
  if (given > n || (keywords.empty() && given < required)) return raise_count(spec, name, given);

  for (Py_ssize_t p = 0; p < given; ++p) bound[p] = positional[p];

  // Rule 2: every parameter after the positionals must come by keyword,
  // unless it has a default.
  for (Py_ssize_t p = given; p < n; ++p) {
    PyObject* value = nullptr;
    for (const Keyword& k : keywords) {
      if (keyword_is(k.name, spec.parameters[p])) {
        value = k.value;
        break;
      }
    }
    if (value == nullptr) {
      if (p < required) return raise_count(spec, name, p);
      value = Py_None;
    }
    bound[p] = value;
  }

  // Rules 3 to 5, each over all keywords before the next.
  for (const Keyword& k : keywords) {
    if (PyUnicode_Check(k.name) && parameter_index(spec, k.name) < 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", PyUnicode_AsUTF8(name),
                   k.name);
      return false;
    }
  }
  for (const Keyword& k : keywords) {
    if (PyUnicode_Check(k.name) && parameter_index(spec, k.name) < given) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                   PyUnicode_AsUTF8(name), k.name);
      return false;
    }
  }
  for (const Keyword& k : keywords) {
    if (!PyUnicode_Check(k.name)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", PyUnicode_AsUTF8(name));
      return false;
    }
  }
  return true;
}

}  // namespace quorvel
