// The values of one `pca` call, shared by its stages: standardisation, the
// statistic matrices, the per-sample pass and the result record.
#pragma once

#include <vector>

#include "module/body.hpp"

namespace quorvel::monitoring {

class NativePass;

struct PcaCall {
  explicit PcaCall(Body& b) : body(b) {}

  Body& body;

  // Parameters (borrowed from the caller for the length of the call).
  PyObject* model = nullptr;
  PyObject* LockVariable = nullptr;
  PyObject* Data_origin = nullptr;

  // Standardisation and loadings.
  capi::Ref Data, featValue, featVec, k, selectVec, numbel_variable;

  // Statistic matrices, limit, accumulators.
  capi::Ref C_, X_SPE, II, DIAG_Fai, D_Fai, X_Fai, limit_line, paraState;
  Py_ssize_t para_length = 0;
  Py_ssize_t n = 0;  // first dimension of Data
  Py_ssize_t m = 0;  // second dimension of Data

  // Filled by the pass, one entry per sample: the combined index and the
  // fault vector as Python objects, or empty for a sample the native pass
  // ran, whose values `native` holds.
  std::vector<capi::Ref> FAI_list;
  std::vector<capi::Ref> beta_path;
  const NativePass* native = nullptr;

  // `np` as the namespace binds it now, and one of its attributes.
  capi::Ref np() const { return body.global("np"); }
  capi::Ref np_function(const char* name) const { return capi::attr(np().get(), name); }
};

// Each stage runs its statements in order, marking their lines on the body.
void standardise(PcaCall& call);
void build_statistics(PcaCall& call);
void run_sample_pass(PcaCall& call, NativePass& native);
capi::Ref result_record(PcaCall& call);

// Helpers for the array expressions the stages write.
capi::Ref slice_all();
capi::Ref index_pair(PyObject* first, PyObject* second);
capi::Ref py_int(Py_ssize_t value);
Py_ssize_t dimension(PyObject* array, Py_ssize_t axis);
// A new writable float64 array of `rows` x `cols` (C order) holding `data`,
// made through the namespace's `np`.
capi::Ref float64_array(PcaCall& call, const double* data, Py_ssize_t rows, Py_ssize_t cols);

}  // namespace quorvel::monitoring
