// How the recon kernels report inputs they cannot take, as plain C++ values:
// no Eigen, no Python.  The error boundary that both extension modules share
// includes this alone to turn a kernel's failure into a Python exception, so
// it needs nothing else of the kernels.
//
// A kernel that could not finish for another reason (a decomposition that
// did not converge) throws a std::runtime_error, which the boundary reports
// as a kernel failure.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace recon {

// Which Python exception an InputError becomes: ValueError, TypeError or IndexError.
enum class ErrorKind { value, type, index };

struct InputError {
  ErrorKind kind;
  std::string message;  // names the argument and the offending value or element
};

// Thrown by a kernel whose structural preconditions (sizes, position ranges)
// do not hold, instead of reading out of bounds.  The binding never lets this
// happen; it exists so that a caller that skipped the checks gets an error
// rather than undefined behaviour.
class InputException : public std::invalid_argument {
 public:
  explicit InputException(InputError error)
      : std::invalid_argument(error.message), error_(std::move(error)) {}
  const InputError& error() const noexcept { return error_; }

 private:
  InputError error_;
};

// Throws InputException when `error` holds a value.
inline void throw_if(const std::optional<InputError>& error) {
  if (error) throw InputException(*error);
}

}  // namespace recon
