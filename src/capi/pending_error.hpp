// Python errors taken off the error indicator: set aside for the length of a
// scope, or held back to be raised later.
//
// Cleanup that runs while an error is on its way out (closing a connection,
// building a traceback entry, re-enabling the collector) calls the C API,
// which must not see the error indicator set and must not replace the error
// the caller is meant to see.  PendingError takes the error when it is made
// and puts it back when the scope ends; an error raised by the cleanup in
// between is dropped.  HeldError takes an error that is to be reported
// later, or not at all if another error comes first.
#pragma once

#include "capi/ref.hpp"

namespace capi {

// The error taken when this is made (if any), dropped when it goes, unless
// raised before.
class HeldError {
 public:
  HeldError() noexcept {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    type_ = Ref::steal(type);
    value_ = Ref::steal(value);
    traceback_ = Ref::steal(traceback);
  }
  HeldError(const HeldError&) = delete;
  HeldError& operator=(const HeldError&) = delete;

  bool set() const noexcept { return static_cast<bool>(type_); }

  // The exception instance (normalised on first use); null when none is held.
  PyObject* value() noexcept {
    if (!type_) return nullptr;
    PyObject *type = type_.release(), *value = value_.release(), *traceback = traceback_.release();
    PyErr_NormalizeException(&type, &value, &traceback);
    type_ = Ref::steal(type);
    value_ = Ref::steal(value);
    traceback_ = Ref::steal(traceback);
    return value_.get();
  }

  // The exception instance, which is then no longer held: for a caller that
  // reports the error in words of its own.
  Ref take() noexcept {
    value();
    Ref instance = std::move(value_);
    discard();
    return instance;
  }

  // Drops the error.
  void discard() noexcept {
    type_ = Ref();
    value_ = Ref();
    traceback_ = Ref();
  }

  // Sets the error again now and unwinds.
  [[noreturn]] void raise() {
    restore();
    throw PyErrorSet{};
  }

 protected:
  // Puts the error back on the indicator, replacing whatever is set there.
  void restore() noexcept {
    if (!type_) return;
    PyErr_Clear();
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
  }

 private:
  Ref type_, value_, traceback_;
};

// The error taken when this is made (if any), put back when the scope ends
// unless discarded or raised before.
class PendingError : public HeldError {
 public:
  PendingError() noexcept = default;
  ~PendingError() { restore(); }
};

}  // namespace capi
