// Shell of the recon module: the three routines exist so that quorvel can
// import them; they are filled in with the kernels.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyObject* not_yet(PyObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "recon routines are not built yet");
  return nullptr;
}

PyMethodDef methods[] = {
    {"Lars", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(not_yet)), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"recon_fault_diagnosis_r", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(not_yet)), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"recon_fault_diagnosis_r_l", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(not_yet)), METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "recon", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_recon() { return PyModule_Create(&module_def); }
