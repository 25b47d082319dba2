#include "quorvel/data_access/exchange_deadline.hpp"

#include <algorithm>
#include <string_view>

#include "capi/pending_error.hpp"

namespace quorvel::data_access {
namespace {

using Clock = std::chrono::steady_clock;

// The socket methods that wait for the peer.
bool waits_for_peer(const char* name) {
  constexpr std::string_view kWaiting[] = {"connect",       "connect_ex", "recv",    "recv_into", "recvfrom",
                                           "recvfrom_into", "send",       "sendall", "sendto"};
  const std::string_view method(name);
  return std::find(std::begin(kWaiting), std::end(kWaiting), method) != std::end(kWaiting);
}

int before_socket_calls(PyObject* state, PyFrameObject*, int what, PyObject* callee) {
  if (what != PyTrace_C_CALL || callee == nullptr || !PyCFunction_Check(callee)) return 0;
  PyObject* self = PyCFunction_GET_SELF(callee);
  const auto* limits = static_cast<const ExchangeDeadline::Limits*>(PyCapsule_GetPointer(state, nullptr));
  if (limits == nullptr || self == nullptr || !PyObject_TypeCheck(self, limits->socket_type)) return 0;
  if (!waits_for_peer(reinterpret_cast<PyCFunctionObject*>(callee)->m_ml->ml_name)) return 0;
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
  limits_ = {deadline_, reinterpret_cast<PyTypeObject*>(socket_type_.get()), timeout_error_.get()};
  hook_state_ = capi::own(PyCapsule_New(&limits_, nullptr, nullptr));
  PyThreadState* thread = PyThreadState_Get();
  previous_function_ = thread->c_profilefunc;
  previous_object_ = capi::Ref::borrow(thread->c_profileobj);
  PyEval_SetProfile(before_socket_calls, hook_state_.get());
}

ExchangeDeadline::~ExchangeDeadline() {
  // Setting a profile function may run an audit hook, which must not see or
  // replace an error on its way out.
  capi::PendingError pending;
  PyEval_SetProfile(previous_function_, previous_object_.get());
}

}  // namespace quorvel::data_access
