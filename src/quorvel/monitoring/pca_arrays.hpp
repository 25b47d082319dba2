// `pca` for the product's own scoring road: the same stages up to and
// including the per-sample pass, returning the combined index and the flags
// as arrays instead of the result record.
//
// The road keeps only φ and the flags of every sample; the record's lists
// (the raw window, its reconstruction and its error, every value a float
// object, and the flag matrix again as lists) cost about as much as the
// pass itself, and the road would throw them away.  Since the stages are
// `pca`'s own, run on the same namespace bindings, φ and the flags are
// those `pca` returns, bit for bit: φ[i] is float(SPE[i]) and the flags are
// paraState.  Unlike `pca`, the pass does not announce a long window on
// standard output, so a whole window goes in one call.
#pragma once

#include "quorvel/module/body.hpp"

namespace quorvel::monitoring {

// (phi, flags) for `args` = (model, LockVariable, Data_origin), read as
// `pca` reads them: phi a float64 array of n values, flags the float64 n x m
// array paraState (1.0 where a variable is flagged).  Fails as `pca` fails,
// without its traceback entry.
capi::Ref pca_arrays(Body& body, Args args);

}  // namespace quorvel::monitoring
