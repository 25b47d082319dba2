// A deadline for one HTTP exchange, from connecting to the last byte.
//
// The HTTP client's time-out bounds each socket operation, not the exchange:
// a peer that sends one byte just before every time-out, in its headers or
// in an endless chunked body, keeps a call going for as long as it likes.
// While an ExchangeDeadline is in force, every blocking socket method that
// Python code on this thread calls gets the time still left as its time-out
// just before it runs, and fails with the socket time-out once none is left,
// which the HTTP client reports as its own time-out.
//
// The hook is a C profile function (PyEval_SetProfile): it sees the socket
// methods that Python code calls, it belongs to this thread alone, and it
// needs no second thread.  A profile function already installed (a
// profiler's) is put back when the deadline ends; it does not see the
// exchange.  Host-name resolution is not a socket method and is not bounded.
#pragma once

#include <chrono>

#include "capi/ref.hpp"

namespace quorvel::data_access {

class ExchangeDeadline {
 public:
  explicit ExchangeDeadline(double seconds);
  ~ExchangeDeadline();
  ExchangeDeadline(const ExchangeDeadline&) = delete;
  ExchangeDeadline& operator=(const ExchangeDeadline&) = delete;

  bool passed() const noexcept { return std::chrono::steady_clock::now() >= deadline_; }

  struct Limits {
    std::chrono::steady_clock::time_point deadline;
    PyTypeObject* socket_type;  // _socket.socket, the base of every socket
    PyObject* timeout_error;    // _socket.timeout (TimeoutError from 3.10 on)
  };

 private:
  std::chrono::steady_clock::time_point deadline_;
  capi::Ref socket_module_;
  capi::Ref socket_type_;
  capi::Ref timeout_error_;
  Limits limits_;
  capi::Ref hook_state_;  // a capsule pointing at limits_
  Py_tracefunc previous_function_ = nullptr;
  capi::Ref previous_object_;
};

}  // namespace quorvel::data_access
