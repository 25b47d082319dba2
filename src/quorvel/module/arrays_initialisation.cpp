// The module `_quorvel_arrays`: the scoring road's way into `pca`'s stages
// (monitoring/pca_arrays.hpp), apart from the module `quorvel`.
//
// `quorvel`'s namespace is fixed name by name, and its import brings in
// SciPy, pandas and the database and spreadsheet libraries that scoring
// never uses; this module adds no name to it and imports only NumPy and
// `recon`.  Its one function runs on a namespace of its own that binds what
// the stages look up (`np`, `Lars`, `recon_fault_diagnosis_r`,
// `recon_fault_diagnosis_r_l`) to the objects `quorvel` binds them to at its
// initialisation, so the pass takes the same native road, with the same
// numbers, as `quorvel.pca`.
#include <array>

#include "capi/error_boundary.hpp"
#include "quorvel/module/builtins_cache.hpp"
#include "quorvel/monitoring/pca_arrays.hpp"

namespace quorvel {
namespace {

constexpr const char* kRoutines[] = {"Lars", "recon_fault_diagnosis_r", "recon_fault_diagnosis_r_l"};

// The namespace of the stages, made once at initialisation and kept for the
// life of the process (the module exists once per process; releasing it at
// exit would run after the interpreter is gone).
PyObject*& stage_namespace() {
  static PyObject* held = nullptr;
  return held;
}

capi::Ref make_namespace() {
  capi::Ref builtins_module = capi::own(PyImport_ImportModule("builtins"));
  builtins::set_module(builtins_module.get());
  builtins::fetch_range_nameerror_zip();
  capi::Ref ns = capi::own(PyDict_New());
  capi::check(PyDict_SetItemString(ns.get(), "__builtins__", builtins_module.get()));
  capi::Ref numpy = capi::own(PyImport_ImportModule("numpy"));
  capi::check(PyDict_SetItemString(ns.get(), "np", numpy.get()));
  capi::Ref recon = capi::own(PyImport_ImportModule("recon"));
  for (const char* name : kRoutines) {
    capi::Ref routine = capi::own(PyObject_GetAttrString(recon.get(), name));
    capi::check(PyDict_SetItemString(ns.get(), name, routine.get()));
  }
  return ns;
}

PyObject* pca_arrays(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return capi::boundary([&] {
    if (nargs != 3)
      capi::raise_format(PyExc_TypeError, "pca_arrays() takes exactly 3 arguments (%zd given)", nargs);
    Body body(stage_namespace());
    return monitoring::pca_arrays(body, Args(args, 3));
  });
}

constexpr const char* pca_arrays_doc =
    "pca_arrays($module, model, LockVariable, Data_origin, /)\n--\n\n"
    "quorvel.pca's standardisation, statistics and per-sample pass, returning\n"
    "phi (float64, n) and the flags (float64, n x m: paraState) as arrays,\n"
    "bit for bit those of quorvel.pca, without the result record; a long\n"
    "window prints nothing.";

PyMethodDef methods[] = {
    {"pca_arrays", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pca_arrays)), METH_FASTCALL,
     pca_arrays_doc},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT,
                          "_quorvel_arrays",
                          "The scoring road's entry into quorvel.pca's stages (internal).",
                          -1,
                          methods,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr};

PyObject* initialise() {
  return capi::boundary([] {
    capi::Ref module = capi::own(PyModule_Create(&module_def));
    if (stage_namespace() == nullptr) stage_namespace() = make_namespace().release();
    return module;
  });
}

}  // namespace
}  // namespace quorvel

PyMODINIT_FUNC PyInit__quorvel_arrays() { return quorvel::initialise(); }
