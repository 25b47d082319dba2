// The recon module: fault isolation by least-angle regression and
// reconstruction.  This file only wires the entry points into a module and
// loads NumPy's C API; the routines live in their own files.
// This file holds the module's NumPy API table, so it includes the NumPy
// header first and with RECON_IMPORT_NUMPY defined.
#define RECON_IMPORT_NUMPY
#include "recon/binding/entry_points.hpp"
#include "recon/binding/numpy_api.hpp"

namespace {

using recon::binding::lars_entry;
using recon::binding::recon_fault_diagnosis_r_entry;
using recon::binding::recon_fault_diagnosis_r_l_entry;
using recon::binding::reconstruction_contributions_entry;

template <PyObject* (*Entry)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyCFunction as_method() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Entry));
}

PyMethodDef methods[] = {
    {"Lars", as_method<lars_entry>(), METH_FASTCALL | METH_KEYWORDS, recon::binding::lars_doc},
    {"recon_fault_diagnosis_r", as_method<recon_fault_diagnosis_r_entry>(), METH_FASTCALL | METH_KEYWORDS,
     recon::binding::recon_fault_diagnosis_r_doc},
    {"recon_fault_diagnosis_r_l", as_method<recon_fault_diagnosis_r_l_entry>(), METH_FASTCALL | METH_KEYWORDS,
     recon::binding::recon_fault_diagnosis_r_l_doc},
    {"reconstruction_contributions", as_method<reconstruction_contributions_entry>(),
     METH_FASTCALL | METH_KEYWORDS, recon::binding::reconstruction_contributions_doc},
    {nullptr, nullptr, 0, nullptr}};

int exec_module(PyObject*) { return PyArray_ImportNumPyAPI(); }

PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT,
                          "recon",
                          "Fault isolation for PCA process monitoring: least-angle regression (Lars) and\n"
                          "reconstruction (recon_fault_diagnosis_r, recon_fault_diagnosis_r_l).",
                          0,
                          methods,
                          slots,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_recon() { return PyModuleDef_Init(&module_def); }
