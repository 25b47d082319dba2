// The routines of the recon module, and the frame every one of them runs
// in: the error boundary shared with quorvel (capi::boundary), and the kernel
// call made with the interpreter lock released when it is long enough to be
// worth it (interpreter_lock.hpp).
#pragma once

#include "capi/error_boundary.hpp"
#include "recon/binding/interpreter_lock.hpp"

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

}  // namespace recon::binding
