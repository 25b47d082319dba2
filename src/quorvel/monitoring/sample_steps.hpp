// The steps of the per-sample pass as the host would run them, through the
// namespace's routines and `np`.  The native pass hands a sample over to
// them whenever a routine is not the project's own.
#pragma once

#include "quorvel/monitoring/pca_stages.hpp"

namespace quorvel::monitoring {

// What the steps of one sample read: the call's parameters and the values of
// the stages before the pass.
struct PassContext {
  Body& body;
  const Parameters& parameters;
  const Standardised& standardised;
  const Statistics& statistics;
};

// Row `i` of Data (line 165).
capi::Ref sample_row(const PassContext& pass, Py_ssize_t i);

// The combined index of `Y` (line 172).
capi::Ref combined_index_step(const PassContext& pass, PyObject* Y);

// Calls the namespace's `Lars` (line 174) and returns `beta`.
capi::Ref lars_step(const PassContext& pass, PyObject* Y);

// Lines 175 to 193 for sample `i`, from the `beta` that `Lars` returned:
// flags row `i` of paraState and returns the fault vector `beta_new`.
capi::Ref diagnosis_steps(const PassContext& pass, Py_ssize_t i, PyObject* Y, PyObject* beta);

// Unpacks exactly two values from `result` with the host's messages.
capi::Ref first_of_two(PyObject* result);

}  // namespace quorvel::monitoring
