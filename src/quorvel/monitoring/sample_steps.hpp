// The steps of the per-sample pass as the host would run them, through the
// namespace's routines and `np`.  The native pass hands a sample over to
// them whenever a routine is not the project's own.
#pragma once

#include "monitoring/pca_call.hpp"

namespace quorvel::monitoring {

// Combined index of `Y` (line 172), appended to FAI_list.
void combined_index_step(PcaCall& call, PyObject* Y);

// Calls the namespace's `Lars` (line 174) and returns `beta`.
capi::Ref lars_step(PcaCall& call, PyObject* Y);

// Lines 175 to 193 for sample `i`, from the `beta` that `Lars` returned.
void diagnosis_steps(PcaCall& call, Py_ssize_t i, PyObject* Y, PyObject* beta);

// Row `i` of Data (line 165).
capi::Ref sample_row(PcaCall& call, Py_ssize_t i);

// Unpacks exactly two values from `result` with the host's messages.
capi::Ref first_of_two(PyObject* result);

}  // namespace quorvel::monitoring
