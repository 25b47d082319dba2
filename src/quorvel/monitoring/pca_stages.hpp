// The stages of one `pca` call and the values each hands on: standardisation,
// the statistic matrices, the per-sample pass and the result record.
//
// Each stage reads what the earlier ones made and returns its own values,
// which nothing changes afterwards; the one exception is `paraState`, made
// by the statistics stage and filled in by the pass, row by row.
#pragma once

#include <vector>

#include "quorvel/module/body.hpp"
#include "quorvel/monitoring/sample_result.hpp"

namespace quorvel::monitoring {

// The parameters, borrowed from the caller for the length of the call.
struct Parameters {
  PyObject* model;
  PyObject* LockVariable;
  PyObject* Data_origin;
};

// Standardisation and the model's loadings (lines 97 to 113).
struct Standardised {
  capi::Ref Data, featValue, featVec, selectVec, numbel_variable;
};

// The statistic matrices, the control limit and the flag matrix (lines 116
// to 164), with the sizes of the pass.
struct Statistics {
  capi::Ref X_SPE, DIAG_Fai, D_Fai, X_Fai, limit_line, paraState;
  Py_ssize_t para_length = 0;
  Py_ssize_t n = 0;  // samples: the first dimension of Data
  Py_ssize_t m = 0;  // variables: the second dimension of Data
};

// Whether the pass announces a long window on standard output, as `pca`
// does; the array entry (pca_arrays.hpp) scores whole windows quietly.
enum class Progress { announce, quiet };

Standardised standardise(Body& body, const Parameters& parameters);
Statistics build_statistics(Body& body, const Parameters& parameters, const Standardised& standardised);
PassResults run_sample_pass(Body& body, const Parameters& parameters, const Standardised& standardised,
                            const Statistics& statistics, Progress progress = Progress::announce);
capi::Ref result_record(Body& body, const Parameters& parameters, const Standardised& standardised,
                        const Statistics& statistics, const PassResults& pass);

// Helpers for the array expressions the stages write.
capi::Ref slice_all();
capi::Ref index_pair(PyObject* first, PyObject* second);
capi::Ref py_int(Py_ssize_t value);
Py_ssize_t dimension(PyObject* array, Py_ssize_t axis);
// Attribute `name` of `np` as the namespace binds it now.
capi::Ref np_function(const Body& body, const char* name);
// NumPy itself, as imported, whatever the namespace binds to `np`.
capi::Ref numpy_module();
// A new writable float64 array of `rows` x `cols` (C order) holding `data`,
// made through NumPy itself, not the namespace's `np`.
capi::Ref float64_array(const double* data, Py_ssize_t rows, Py_ssize_t cols);

}  // namespace quorvel::monitoring
