// Kernel calls with the interpreter lock released, and which ones are worth it.
//
// Releasing the lock lets other Python threads run while a kernel works, but
// it costs a small kernel more than its work.  Alone, the release, the
// reacquisition and the pins of the views (arrays.hpp) add about 0.2 µs to a
// call; with other threads calling too, each reacquisition waits for the
// lock to come back.  Measured with four threads making the same calls at
// once, per call: a path of Lars at m = 10 (1.3 µs of work) took 8.2 µs
// with the lock released against 1.4 µs held, and a reconstruction along 3
// positions at m = 52 (0.2 µs) 3.1 µs against 0.7 µs; a path at m = 52
// (42 µs) took 13.6 µs released against 47 µs held.  The work estimates of
// those three are 10³, 330 and 52³ = 140 608 multiply-adds; the threshold
// sits between the 1.3 µs kernel that lost and the 42 µs one that gained.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace recon::binding {

// The work, in multiply-adds, from which a kernel call releases the lock.
inline constexpr double kLockReleaseWork = 10000.0;

inline bool worth_releasing(double work) noexcept { return work >= kLockReleaseWork; }

// Holds the interpreter lock released for its lifetime.
class ReleasedInterpreter {
 public:
  ReleasedInterpreter() noexcept : state_(PyEval_SaveThread()) {}
  ~ReleasedInterpreter() { PyEval_RestoreThread(state_); }
  ReleasedInterpreter(const ReleasedInterpreter&) = delete;
  ReleasedInterpreter& operator=(const ReleasedInterpreter&) = delete;

 private:
  PyThreadState* state_;
};

// Calls a kernel with the interpreter lock released.  The kernel touches no
// Python object; the arrays it reads are owned by the caller's frame for the
// whole call, and a caller's own array is pinned (see arrays.hpp) so that
// another thread cannot resize it meanwhile.  An exception it throws is
// carried across the lock and thrown again once the lock is held, for the
// error boundary to translate.
template <typename Kernel>
auto without_gil(Kernel&& kernel) -> decltype(kernel()) {
  std::optional<decltype(kernel())> result;
  std::exception_ptr failure;
  {
    const ReleasedInterpreter released;
    try {
      result.emplace(kernel());
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// Calls a kernel with the lock released when `release`, else holding it
// (then its views need no pins: no other thread runs until it returns).
template <typename Kernel>
auto call_kernel(bool release, Kernel&& kernel) -> decltype(kernel()) {
  if (release) return without_gil(std::forward<Kernel>(kernel));
  return kernel();
}

}  // namespace recon::binding
