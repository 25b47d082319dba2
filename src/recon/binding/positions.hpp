// Positions (Lars' LockVariable, recon_fault_diagnosis_r_l's index) as the
// recon routines read them.
//
// pca hands over NumPy's own integer arrays (np.where's, an argsort's
// slice); those are read in place through NumPy's C API, which costs a
// fraction of the buffer protocol's request that capi::read_positions
// makes for any object.  Everything else, and an array holding a position
// out of range (whose error names the value), takes capi::read_positions,
// so the values accepted and the errors raised are the same either way.
#pragma once

#include <Eigen/Core>
#include <vector>

#include "capi/ref.hpp"

namespace recon::binding {

std::vector<Eigen::Index> read_positions(PyObject* positions, Eigen::Index m, const char* argument);

}  // namespace recon::binding
