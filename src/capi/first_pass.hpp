// The first of the two passes in which a routine reads its arguments: the
// reading that may run caller code, with its first error held back.
//
// The recon routines read their arguments in two passes (see
// recon/binding/arrays.hpp): first everything that may run caller code
// (conversions, numbers, positions), then the views and their checks, with
// no caller code in between.  Errors must still come in argument order, as
// if each argument were read and checked in turn: an error of the first pass
// is held while the checks of the arguments before it run, and raised at its
// argument's turn.  Once a step has failed no later step runs, so the error
// held is the first one and no caller code runs after it.
#pragma once

#include <optional>
#include <utility>

#include "capi/pending_error.hpp"

namespace capi {

class FirstPass {
 public:
  FirstPass() = default;
  FirstPass(const FirstPass&) = delete;
  FirstPass& operator=(const FirstPass&) = delete;

  // Runs `step` unless an earlier one failed.  A Python error it raises is
  // taken off the indicator and held; any other exception goes through at
  // once.  True when the step ran to its end.
  template <typename Step>
  bool read(Step&& step) {
    if (held_) return false;
    try {
      std::forward<Step>(step)();
      return true;
    } catch (const PyErrorSet&) {
      held_.emplace();
      return false;
    }
  }

  // Raises the held error, if there is one: at the turn of the argument
  // whose reading failed.
  void raise_held() {
    if (held_) held_->raise();
  }

 private:
  std::optional<HeldError> held_;
};

}  // namespace capi
