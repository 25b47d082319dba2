// A deadline for one HTTP exchange, from connecting to the last byte.
//
// The HTTP client's time-out bounds each socket operation, not the exchange:
// a peer that sends one byte just before every time-out, in its headers or
// in an endless chunked body, keeps a call going for as long as it likes.
//
// A socket that connects on this thread while an ExchangeDeadline is in
// force gets the time still left as its time-out (or fails with the socket
// time-out once none is left, which the HTTP client reports as its own
// time-out), seen through the audit event "socket.connect" that every
// socket raises from C just before it connects (an audit hook added once
// for the process, which looks at that event alone and only on a thread
// with an exchange in progress). From then on a watch keeps the deadline: a
// thread of its own that shuts the socket down if the exchange has not ended
// by then, through a duplicate of the socket's descriptor that stays ours
// until the exchange ends, so that it can never reach another socket. The
// blocked read or write then fails or sees the end of the stream at once,
// and `cut()` tells the caller why.
//
// Without the audit hook (an audit hook already there refused it) or the
// watch (no thread or descriptor to spare), a C profile function
// (PyEval_SetProfile) gives every blocking socket method that Python code
// on this thread calls the time left, just before it runs. It is the
// fallback only: a profile function puts the interpreter in its tracing
// mode, in which all of the HTTP client's Python code runs at about half its
// speed. A profile function already installed (a profiler's) is put back
// when it comes off. Host-name resolution is not a socket method and is not
// bounded.
#pragma once

#include <chrono>
#include <memory>

#include "capi/ref.hpp"

namespace quorvel::data_access {

struct SocketWatch;

class ExchangeDeadline {
 public:
  explicit ExchangeDeadline(double seconds);
  ~ExchangeDeadline();
  ExchangeDeadline(const ExchangeDeadline&) = delete;
  ExchangeDeadline& operator=(const ExchangeDeadline&) = delete;

  bool passed() const noexcept { return std::chrono::steady_clock::now() >= deadline_; }

  // Whether the watch shut the socket down at the deadline: an answer that
  // then looks complete (ended early by the closed stream) is cut short.
  bool cut() const noexcept;

  struct Limits {
    std::chrono::steady_clock::time_point deadline;
    PyTypeObject* socket_type;  // _socket.socket, the base of every socket
    PyObject* timeout_error;    // _socket.timeout (TimeoutError from 3.10 on)
    ExchangeDeadline* owner;
  };

  // Called at the socket's connect: starts the watch over it (and takes the
  // profile function off); false, and the profile function on, when the
  // watch cannot be had.
  bool watch(PyObject* socket) noexcept;

 private:
  void hook() noexcept;
  void unhook() noexcept;
  bool start_watch(PyObject* socket) noexcept;

  std::chrono::steady_clock::time_point deadline_;
  capi::Ref socket_module_;
  capi::Ref socket_type_;
  capi::Ref timeout_error_;
  Limits limits_;
  capi::Ref hook_state_;  // a capsule pointing at limits_
  Py_tracefunc previous_function_ = nullptr;
  capi::Ref previous_object_;
  bool hooked_ = false;   // the profile function is on
  bool audited_ = false;  // the audit hook looks at this exchange
  void* previous_limits_ = nullptr;
  std::shared_ptr<SocketWatch> watch_;
};

}  // namespace quorvel::data_access
