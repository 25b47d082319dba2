// The three routines of the recon module, and the frame every one of them
// runs in: the error boundary shared with quorvel (capi::boundary), and the
// kernel call made with the interpreter lock released.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include "capi/error_boundary.hpp"

namespace recon::binding {

// METH_FASTCALL | METH_KEYWORDS entry points.
PyObject* lars_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* recon_fault_diagnosis_r_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames);
PyObject* recon_fault_diagnosis_r_l_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames);
PyObject* reconstruction_contributions_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames);

extern const char lars_doc[];
extern const char recon_fault_diagnosis_r_doc[];
extern const char recon_fault_diagnosis_r_l_doc[];
extern const char reconstruction_contributions_doc[];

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
// whole call, and a caller's own array is pinned (see arrays.hpp) so that
// another thread cannot resize it meanwhile.  An exception it throws is carried across the lock and thrown
// again once the lock is held, for the error boundary to translate.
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
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace recon::binding
