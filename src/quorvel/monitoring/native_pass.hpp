// The per-sample pass run natively when the namespace binds the project's
// own `recon` routines.
//
// The routines are recognised by identity at each use, so rebinding one of
// them (a stand-in in a test, a user's own routine) takes effect at once:
// that sample then goes through the namespace as the host would run it.  The
// native road is taken only for inputs the routines would accept as they
// stand; anything else (an odd dtype, a lock list the routines would refuse,
// non-finite matrices) takes the host's road, where the routines raise their
// own errors at their own lines.  So both roads give the same values, up to
// rounding, and the same errors.
#pragma once

#include <memory>
#include <optional>

#include "quorvel/monitoring/sample_steps.hpp"

namespace quorvel::monitoring {

class NativePass {
 public:
  NativePass(const PassContext& pass, PassResults& results);
  ~NativePass();
  NativePass(const NativePass&) = delete;
  NativePass& operator=(const NativePass&) = delete;

  // Runs sample `i` natively when the namespace's `Lars` is the project's
  // own and the inputs allow, adding its SampleResult; returns false, having
  // done nothing, otherwise.
  bool run_sample(Py_ssize_t i);

 private:
  struct Inputs;
  bool prepare();

  const PassContext& pass_;
  PassResults& results_;
  std::unique_ptr<Inputs> inputs_;
  bool prepared_ = false;
};

}  // namespace quorvel::monitoring
