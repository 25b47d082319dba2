#include "quorvel/data_access/exchange_deadline.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>

#include "capi/pending_error.hpp"

namespace quorvel::data_access {

using Clock = std::chrono::steady_clock;

// What the exchange and its watch share; the watch's thread may outlive the
// exchange by the time it takes to wake up, so it holds its own reference.
struct SocketWatch {
  std::mutex mutex;
  std::condition_variable wake;
  bool ended = false;   // the exchange is over: the watch does nothing more
  bool cut = false;     // the watch shut the socket down at the deadline
  int descriptor = -1;  // a duplicate of the socket's, closed when the exchange ends
};

namespace {

// The socket methods that wait for the peer.
bool waits_for_peer(std::string_view method) {
  constexpr std::string_view kWaiting[] = {"connect",       "connect_ex", "recv",    "recv_into", "recvfrom",
                                           "recvfrom_into", "send",       "sendall", "sendto"};
  return std::find(std::begin(kWaiting), std::end(kWaiting), method) != std::end(kWaiting);
}

void keep_watch(std::shared_ptr<SocketWatch> watch, Clock::time_point deadline) {
  std::unique_lock lock(watch->mutex);
  if (watch->wake.wait_until(lock, deadline, [&] { return watch->ended; })) return;
  // The descriptor is still ours (the exchange closes it only once it has
  // ended, under this lock): the socket it names is the exchange's.
  ::shutdown(watch->descriptor, SHUT_RDWR);
  watch->cut = true;
}

// The limits of the exchange in progress on this thread, for the audit hook.
thread_local ExchangeDeadline::Limits* current = nullptr;

// Gives a socket that starts to connect the time left, or fails its connect
// when none is; the first one is watched from then on.
int at_connect(ExchangeDeadline::Limits* limits, PyObject* socket) {
  const std::chrono::duration<double> left = limits->deadline - Clock::now();
  if (left.count() <= 0) {
    PyErr_SetString(limits->timeout_error, "timed out");
    return -1;
  }
  capi::Ref done = capi::Ref::steal(PyObject_CallMethod(socket, "settimeout", "d", left.count()));
  if (!done) return -1;
  limits->owner->watch(socket);
  return 0;
}

// Every socket raises "socket.connect" (socket, address) just before it
// connects, from C, after its arguments are read and before its time-out is.
int before_connect(const char* event, PyObject* args, void*) {
  ExchangeDeadline::Limits* limits = current;
  if (limits == nullptr || std::string_view(event) != "socket.connect") return 0;
  if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 1) return 0;
  PyObject* socket = PyTuple_GET_ITEM(args, 0);
  if (!PyObject_TypeCheck(socket, limits->socket_type)) return 0;
  return at_connect(limits, socket);
}

// The audit hook is added once for the process, and then stays (audit hooks
// cannot be taken off); false when an audit hook already there refused it.
bool audit_hook_added() {
  static const bool added = [] {
    if (PySys_AddAuditHook(before_connect, nullptr) == 0) return true;
    PyErr_Clear();
    return false;
  }();
  return added;
}

int before_socket_calls(PyObject* state, PyFrameObject*, int what, PyObject* callee) {
  if (what != PyTrace_C_CALL || callee == nullptr || !PyCFunction_Check(callee)) return 0;
  PyObject* self = PyCFunction_GET_SELF(callee);
  auto* limits = static_cast<ExchangeDeadline::Limits*>(PyCapsule_GetPointer(state, nullptr));
  if (limits == nullptr || self == nullptr || !PyObject_TypeCheck(self, limits->socket_type)) return 0;
  const std::string_view method(reinterpret_cast<PyCFunctionObject*>(callee)->m_ml->ml_name);
  if (!waits_for_peer(method)) return 0;
  const std::chrono::duration<double> left = limits->deadline - Clock::now();
  if (left.count() <= 0) {
    PyErr_SetString(limits->timeout_error, "timed out");
    return -1;
  }
  capi::Ref done = capi::Ref::steal(PyObject_CallMethod(self, "settimeout", "d", left.count()));
  return done ? 0 : -1;
}

}  // namespace

ExchangeDeadline::ExchangeDeadline(double seconds)
    : deadline_(Clock::now() +
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))) {
  socket_module_ = capi::own(PyImport_ImportModule("_socket"));
  socket_type_ = capi::attr(socket_module_.get(), "socket");
  if (!PyType_Check(socket_type_.get())) capi::raise(PyExc_TypeError, "_socket.socket is not a type");
  timeout_error_ = capi::attr(socket_module_.get(), "timeout");
  limits_ = {deadline_, reinterpret_cast<PyTypeObject*>(socket_type_.get()), timeout_error_.get(), this};
  hook_state_ = capi::own(PyCapsule_New(&limits_, nullptr, nullptr));
  if (audit_hook_added()) {
    previous_limits_ = current;
    current = &limits_;
    audited_ = true;
  } else {
    hook();
  }
}

void ExchangeDeadline::hook() noexcept {
  PyThreadState* thread = PyThreadState_Get();
  previous_function_ = thread->c_profilefunc;
  previous_object_ = capi::Ref::borrow(thread->c_profileobj);
  capi::PendingError pending;
  PyEval_SetProfile(before_socket_calls, hook_state_.get());
  hooked_ = true;
}

bool ExchangeDeadline::watch(PyObject* socket) noexcept {
  if (watch_) return true;  // a later socket of the exchange keeps the time left at its connect
  if (!start_watch(socket)) {
    // without a watch every socket method is given the time left, as it runs
    if (!hooked_) hook();
    return false;
  }
  unhook();
  return true;
}

bool ExchangeDeadline::start_watch(PyObject* socket) noexcept {
  capi::Ref number = capi::Ref::steal(PyObject_CallMethod(socket, "fileno", nullptr));
  const long socket_descriptor = number ? PyLong_AsLong(number.get()) : -1;
  if (socket_descriptor < 0) {
    PyErr_Clear();
    return false;
  }
  const int descriptor = ::fcntl(static_cast<int>(socket_descriptor), F_DUPFD_CLOEXEC, 0);
  if (descriptor < 0) return false;
  try {
    auto watch = std::make_shared<SocketWatch>();
    watch->descriptor = descriptor;
    std::thread(keep_watch, watch, deadline_).detach();
    watch_ = std::move(watch);
  } catch (const std::exception&) {
    ::close(descriptor);
    return false;
  }
  return true;
}

bool ExchangeDeadline::cut() const noexcept {
  if (!watch_) return false;
  std::lock_guard lock(watch_->mutex);
  return watch_->cut;
}

void ExchangeDeadline::unhook() noexcept {
  if (!hooked_) return;
  hooked_ = false;
  // Setting a profile function may run an audit hook, which must not see or
  // replace an error on its way out.
  capi::PendingError pending;
  PyEval_SetProfile(previous_function_, previous_object_.get());
}

ExchangeDeadline::~ExchangeDeadline() {
  unhook();
  if (audited_) current = static_cast<Limits*>(previous_limits_);
  if (watch_) {
    {
      std::lock_guard lock(watch_->mutex);
      watch_->ended = true;
      ::close(watch_->descriptor);
      watch_->descriptor = -1;
    }
    watch_->wake.notify_one();
  }
}

}  // namespace quorvel::data_access
