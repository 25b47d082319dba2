// The three routines of the recon module, and the frame every one of them
// runs in: one place that turns the C++ unwinding of a set Python error into
// the NULL return the interpreter expects, and the kernel call made with the
// interpreter lock released.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include "capi/ref.hpp"
#include "recon/binding/arguments.hpp"

namespace recon::binding {

// METH_FASTCALL | METH_KEYWORDS entry points.
PyObject* lars_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* recon_fault_diagnosis_r_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames);
PyObject* recon_fault_diagnosis_r_l_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames);

extern const char lars_doc[];
extern const char recon_fault_diagnosis_r_doc[];
extern const char recon_fault_diagnosis_r_l_doc[];

// Runs an entry point's body; a set Python error (PyErrorSet) or a stray C++
// exception ends the call with NULL and the Python exception set.
template <typename Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body().release();
  } catch (const capi::PyErrorSet&) {
  } catch (const std::exception& error) {
    try {
      raise_kernel_error(error);
    } catch (const capi::PyErrorSet&) {
    }
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "recon: unexpected C++ exception");
  }
  return nullptr;
}

// Holds the interpreter lock released for its lifetime.
class ReleasedInterpreter {
 public:
  ReleasedInterpreter() noexcept : state_(PyEval_SaveThread()) {}
  ~ReleasedInterpreter() { PyEval_RestoreThread(state_); }
  ReleasedInterpreter(const ReleasedInterpreter&) = delete;
  ReleasedInterpreter& operator=(const ReleasedInterpreter&) = delete;

 private:
  PyThreadState* state_;
};

// Calls a kernel with the interpreter lock released.  The kernel touches no
// Python object; the arrays it reads are owned by the caller's frame for the
// whole call.  An exception it throws is carried across the lock and raised
// as the matching Python exception once the lock is held again.
template <typename Kernel>
auto without_gil(Kernel&& kernel) -> decltype(kernel()) {
  std::optional<decltype(kernel())> result;
  std::exception_ptr failure;
  {
    const ReleasedInterpreter released;
    try {
      result.emplace(kernel());
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      raise_kernel_error(error);
    }
  }
  return std::move(*result);
}

}  // namespace recon::binding
