// `get_history_value`: the history matrix of a list of plant points over one
// or more time windows, fetched from the historian's sampling web API.
//
// One GET per point and window, in that order, each answered by a JSON array
// of rows whose second element is the sample value.  A point's column is the
// values of its windows one after the other, in window order.  The columns
// are stacked point-major and transposed by NumPy, so row i of the result is
// the i-th sample of every point.
//
// What the historian sends is checked where a wrong answer would otherwise
// turn into a wrong matrix without a word: an error status is an error, not
// data; an answer that is a JSON object or text instead of an array of rows
// is refused, as is a row whose value is not a number; and points that
// returned different numbers of samples are refused before NumPy would turn
// them into an array of lists.
//
// And what the historian sends is bounded, so that a slow or hostile peer
// cannot hold the caller or its memory: QUORVEL_HISTORIAN_TIMEOUT bounds
// each exchange from connecting to the last byte (not each socket read),
// QUORVEL_HISTORIAN_MAX_BYTES the answer after decompression, and a
// redirect is an error rather than a request to some other address.
#include <algorithm>
#include <cstddef>
#include <string>

#include "capi/pending_error.hpp"
#include "quorvel/data_access/exchange_deadline.hpp"
#include "quorvel/data_access/keyword_call.hpp"
#include "quorvel/module/bodies.hpp"
#include "quorvel/module/source_lines.hpp"
#include "quorvel/settings/settings.hpp"

namespace quorvel {
namespace line = lines::get_history_value;

namespace {

constexpr int kPort = 9000;
constexpr const char* kPath = "/ulvowebapi/ulvotime/GetSamplingValueArrayFloat";

// Naming more points than this in one message helps nobody.
constexpr std::size_t kMaxNamedPoints = 10;

// Runs `step` on every item of `iterable`.  The loop's own line is current
// while the next item is taken, so a failing iterator reports the loop.
template <typename Step>
void for_each(Body& body, int loop_line, PyObject* iterable, Step&& step) {
  body.at(loop_line);
  capi::Ref iterator = capi::own(PyObject_GetIter(iterable));
  for (Py_ssize_t index = 0;; ++index) {
    body.at(loop_line);
    capi::Ref item = capi::Ref::steal(PyIter_Next(iterator.get()));
    if (!item) {
      if (PyErr_Occurred()) throw capi::PyErrorSet{};
      return;
    }
    step(item.get(), index);
  }
}

// The setting names a host only: the scheme, the port and the path are
// fixed here.  A value such as "http://host" or "host:8080" would otherwise
// turn into a URL the HTTP client refuses with a message about the URL and
// not about the setting.  A bare IPv6 address gets the brackets a URL needs.
capi::Ref historian_url() {
  capi::Ref host = settings::historian_host();
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(host.get(), &length);
  if (text == nullptr) throw capi::PyErrorSet{};
  const std::string_view name(text, static_cast<std::size_t>(length));
  const bool bracketed = name.size() > 2 && name.front() == '[' && name.back() == ']';
  const std::string_view inner = bracketed ? name.substr(1, name.size() - 2) : name;
  // One colon is a port; an IPv6 address has at least two.
  const bool ipv6 = std::count(inner.begin(), inner.end(), ':') > 1;
  const bool bare = !inner.empty() && inner.find_first_of("/?#@[] \t\r\n") == std::string_view::npos &&
                    (ipv6 || (!bracketed && inner.find(':') == std::string_view::npos));
  if (!bare)
    capi::raise_format(
        PyExc_ValueError,
        "setting %s must be a bare host name or address, without scheme, port or path (the port is "
        "always %d)",
        settings::kHistorianHost, kPort);
  if (ipv6 && !bracketed)
    return capi::own(PyUnicode_FromFormat("http://[%U]:%d%s", host.get(), kPort, kPath));
  return capi::own(PyUnicode_FromFormat("http://%U:%d%s", host.get(), kPort, kPath));
}

// What one answer may cost: its time from connecting to the last byte, and
// its size after decompression.
struct AnswerBounds {
  capi::Ref timeout;  // seconds, the float the HTTP client gets per operation
  long long max_bytes;
};

// A chunk of the answer taken at a time: its size is also the most a
// compressed chunk is expanded to before the size bound is checked again.
constexpr long long kChunkBytes = 64 * 1024;

// Closes a streamed response on every way out, keeping an error on its way.
class ClosesResponse {
 public:
  explicit ClosesResponse(PyObject* response) : response_(response) {}
  ClosesResponse(const ClosesResponse&) = delete;
  ClosesResponse& operator=(const ClosesResponse&) = delete;
  ~ClosesResponse() {
    capi::PendingError pending;
    if (!capi::Ref::steal(PyObject_CallMethod(response_, "close", nullptr))) PyErr_Clear();
  }

 private:
  PyObject* response_;
};

PyObject* requests_exception(PyObject* requests, const char* name) {
  capi::Ref exceptions = capi::attr(requests, "exceptions");
  return capi::attr(exceptions.get(), name).release();
}

// Raises `type(message, response=response)`, the form of the HTTP client's
// own errors, so a caller finds the answer on the exception.
[[noreturn]] void raise_with_response(PyObject* type, PyObject* message, PyObject* response) {
  data_access::Keywords<1> keyword{{"response"}, {response}};
  capi::Ref error = data_access::call_with_keywords(type, std::array<PyObject*, 1>{message}, keyword);
  PyErr_SetObject(type, error.get());
  throw capi::PyErrorSet{};
}

// The historian is asked at one address; an answer from wherever a redirect
// points is not its data.
void refuse_redirect(PyObject* requests, PyObject* response, PyObject* point, PyObject* window) {
  capi::Ref status = capi::attr(response, "status_code");
  const long code = PyLong_AsLong(status.get());
  if (code == -1 && PyErr_Occurred()) throw capi::PyErrorSet{};
  if (code < 300 || code >= 400) return;
  capi::Ref headers = capi::attr(response, "headers");
  capi::Ref location = call_method(headers.get(), "get", constant("Location"));
  capi::Ref reason = capi::attr(response, "reason");
  capi::Ref message =
      capi::own(PyUnicode_FromFormat("the historian answered %ld %S for point %R in window %R, redirecting "
                                     "to %R; redirects are not followed",
                                     code, reason.get(), point, window, location.get()));
  capi::Ref type = capi::Ref::steal(requests_exception(requests, "HTTPError"));
  raise_with_response(type.get(), message.get(), response);
}

[[noreturn]] void refuse_size(long long max_bytes, long long total, PyObject* point, PyObject* window) {
  capi::raise_format(
      PyExc_ValueError,
      "the historian's answer for point %R in window %R is larger than %lld bytes (setting %s); "
      "it was refused after %lld bytes",
      point, window, max_bytes, settings::kHistorianMaxBytes, total);
}

// A response with no raw stream already holds its body (one built by the
// caller's own `requests`, say): the bound applies to what it holds.
bool holds_body(PyObject* response, long long max_bytes, PyObject* point, PyObject* window) {
  capi::Ref raw = capi::Ref::steal(PyObject_GetAttrString(response, "raw"));
  if (!raw) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw capi::PyErrorSet{};
    PyErr_Clear();
  } else if (raw.get() != Py_None) {
    return false;
  }
  capi::Ref content = capi::attr(response, "content");
  if (!PyBytes_Check(content.get()))
    capi::raise(PyExc_TypeError, "the HTTP client gave a response body that is not bytes");
  const long long size = PyBytes_GET_SIZE(content.get());
  if (size > max_bytes) refuse_size(max_bytes, size, point, window);
  return true;
}

// Reads the streamed body in chunks, refusing it once it grows past the
// bound, and keeps it on the response, whose `text` then decodes it as the
// HTTP client always does.
void read_body(PyObject* response, long long max_bytes, PyObject* point, PyObject* window) {
  if (holds_body(response, max_bytes, point, window)) return;
  capi::Ref iter_content = capi::attr(response, "iter_content");
  capi::Ref chunk_size = capi::own(PyLong_FromLongLong(kChunkBytes));
  data_access::Keywords<1> keyword{{"chunk_size"}, {chunk_size.get()}};
  capi::Ref pieces = data_access::call_with_keywords(iter_content.get(), std::array<PyObject*, 0>{}, keyword);
  capi::Ref iterator = capi::own(PyObject_GetIter(pieces.get()));
  capi::Ref chunks = capi::own(PyList_New(0));
  long long total = 0;
  while (capi::Ref piece = capi::Ref::steal(PyIter_Next(iterator.get()))) {
    if (!PyBytes_Check(piece.get()))
      capi::raise(PyExc_TypeError, "the HTTP client gave a body chunk that is not bytes");
    total += PyBytes_GET_SIZE(piece.get());
    if (total > max_bytes) refuse_size(max_bytes, total, point, window);
    capi::check(PyList_Append(chunks.get(), piece.get()));
  }
  if (PyErr_Occurred()) throw capi::PyErrorSet{};
  capi::Ref empty = capi::own(PyBytes_FromStringAndSize("", 0));
  capi::Ref content = call_method(empty.get(), "join", chunks.get());
  capi::check(PyObject_SetAttrString(response, "_content", content.get()));
}

// After the deadline, the HTTP client's error says which socket operation
// ran out of time, with the time that was left for it; the caller needs to
// hear that the answer as a whole took too long.
[[noreturn]] void report_deadline(PyObject* requests, PyObject* point, PyObject* window, PyObject* timeout) {
  capi::HeldError cause;
  capi::Ref connect_timeout = capi::Ref::steal(requests_exception(requests, "ConnectTimeout"));
  capi::Ref http_error = capi::Ref::steal(requests_exception(requests, "HTTPError"));
  PyObject* instance = cause.value();
  const bool network = PyErr_GivenExceptionMatches(instance, PyExc_OSError) &&
                       !PyErr_GivenExceptionMatches(instance, http_error.get());
  if (!network || PyErr_GivenExceptionMatches(instance, connect_timeout.get())) cause.raise();
  capi::Ref message = capi::own(PyUnicode_FromFormat(
      "the historian did not finish its answer for point %R in window %R within %S s (setting %s)", point,
      window, timeout, settings::kHistorianTimeout));
  capi::Ref type = capi::Ref::steal(requests_exception(requests, "ReadTimeout"));
  capi::Ref error = capi::call(type.get(), message.get());
  PyException_SetCause(error.get(), cause.take().release());
  PyErr_SetObject(type.get(), error.get());
  throw capi::PyErrorSet{};
}

// One GET, connect to last byte within the time-out: the response, its body
// read and kept on it.
capi::Ref exchange(PyObject* requests, PyObject* url, PyObject* headers, PyObject* params,
                   const AnswerBounds& bounds, PyObject* point, PyObject* window) {
  data_access::ExchangeDeadline deadline(PyFloat_AS_DOUBLE(bounds.timeout.get()));
  try {
    capi::Ref get = capi::attr(requests, "get");
    data_access::Keywords<5> options{{"headers", "params", "timeout", "stream", "allow_redirects"},
                                     {headers, params, bounds.timeout.get(), Py_True, Py_False}};
    capi::Ref response = data_access::call_with_keywords(get.get(), std::array<PyObject*, 1>{url}, options);
    ClosesResponse closes(response.get());
    refuse_redirect(requests, response.get(), point, window);
    // An error answer's body is read too (within the same bounds), so that
    // the error carries what the historian said.
    read_body(response.get(), bounds.max_bytes, point, window);
    // a stream shut down at the deadline can look like a short, whole answer
    if (deadline.cut()) {
      capi::Ref cut = capi::Ref::steal(requests_exception(requests, "ConnectionError"));
      capi::raise(cut.get(), "the answer was cut off at the deadline");
    }
    call_method(response.get(), "raise_for_status");
    return response;
  } catch (const capi::PyErrorSet&) {
    if (deadline.passed()) report_deadline(requests, point, window, bounds.timeout.get());
    throw;
  }
}

bool is_number(PyObject* value) {
  return (PyLong_Check(value) && !PyBool_Check(value)) || PyFloat_Check(value);
}

// The historian answers JSON arrays; a JSON object (an error record, say) or
// a text would iterate as keys or characters and yield letters as values.
void require_rows(PyObject* rows, PyObject* point, PyObject* window) {
  if (PyDict_Check(rows) || PyUnicode_Check(rows))
    capi::raise_format(PyExc_TypeError,
                       "the historian answered %.100s instead of an array of rows for point %R in window %R",
                       PyDict_Check(rows) ? "a JSON object" : "a JSON string", point, window);
}

void require_number(PyObject* value, Py_ssize_t row, PyObject* point, PyObject* window) {
  if (!is_number(value))
    capi::raise_format(
        PyExc_TypeError,
        "the historian's row %zd for point %R in window %R holds %.100s, not a number, as its value", row,
        point, window, value == Py_None ? "null" : Py_TYPE(value)->tp_name);
}

// NumPy would make an array of lists out of columns of different lengths,
// and the monitoring needs one sample of every point in every row.
void require_equal_lengths(PyObject* point_list, PyObject* all_values) {
  const Py_ssize_t count = PyList_GET_SIZE(all_values);
  if (count == 0) return;
  const Py_ssize_t first = PyList_GET_SIZE(PyList_GET_ITEM(all_values, 0));
  bool equal = true;
  for (Py_ssize_t j = 1; j < count && equal; ++j)
    equal = PyList_GET_SIZE(PyList_GET_ITEM(all_values, j)) == first;
  if (equal) return;

  capi::Ref names = capi::own(PyList_New(0));
  std::size_t named = 0, unnamed = 0;
  for (Py_ssize_t j = 0; j < count; ++j) {
    const Py_ssize_t length = PyList_GET_SIZE(PyList_GET_ITEM(all_values, j));
    if (j > 0 && length == first) continue;
    if (named == kMaxNamedPoints) {
      ++unnamed;
      continue;
    }
    capi::Ref point = capi::item_at(point_list, j);
    capi::Ref entry = capi::own(PyUnicode_FromFormat("%R has %zd", point.get(), length));
    capi::check(PyList_Append(names.get(), entry.get()));
    ++named;
  }
  capi::Ref joined = capi::own(PyUnicode_Join(constant(", "), names.get()));
  if (unnamed > 0)
    capi::raise_format(PyExc_ValueError,
                       "the points returned different numbers of values: %U, and %zu more points differ",
                       joined.get(), unnamed);
  capi::raise_format(PyExc_ValueError, "the points returned different numbers of values: %U", joined.get());
}

}  // namespace

namespace {

// The body of `get_history_value`.  With `row_times` (a list), element 0 of
// every row, the historian's own time of the sample, is also kept, one list
// per point in the order of the values, so that a caller can check that the
// rows are the ticks it asked for; the matrix and every error are the same
// with or without it.
capi::Ref history_matrix(Body& body, Args args, PyObject* row_times) {
  PyObject* points = args[0];
  PyObject* time = args[1];
  PyObject* interval = args[2];

  body.at(line::url);
  capi::Ref url = historian_url();
  AnswerBounds bounds{settings::historian_timeout(), 0};
  bounds.max_bytes = PyLong_AsLongLong(settings::historian_max_bytes().get());
  if (bounds.max_bytes == -1 && PyErr_Occurred()) throw capi::PyErrorSet{};

  body.at(line::headers);
  capi::Ref headers = capi::own(PyDict_New());
  capi::check(
      PyDict_SetItem(headers.get(), constant("Content-Type"), constant("application/json;charset=utf-8")));

  body.at(line::split_points);
  capi::Ref point_list = call_method(points, "split", constant(","));

  body.at(line::split_windows);
  capi::Ref time_list = call_method(time, "split", constant(";"));

  body.at(line::all_values);
  capi::Ref all_values = capi::own(PyList_New(0));

  for_each(body, line::point_loop, point_list.get(), [&](PyObject* point, Py_ssize_t) {
    capi::Ref values = capi::own(PyList_New(0));
    capi::Ref times = row_times != nullptr ? capi::own(PyList_New(0)) : capi::Ref{};

    for_each(body, line::window_loop, time_list.get(), [&](PyObject* window, Py_ssize_t) {
      body.at(line::start);
      capi::Ref start = capi::item_at(call_method(window, "split", constant(",")).get(), 0);

      body.at(line::end);
      capi::Ref end = capi::item_at(call_method(window, "split", constant(",")).get(), 1);

      body.at(line::params);
      capi::Ref params = capi::own(PyDict_New());
      capi::check(PyDict_SetItem(params.get(), constant("ItemName"), point));
      capi::check(PyDict_SetItem(params.get(), constant("StartingTime"), start.get()));
      capi::check(PyDict_SetItem(params.get(), constant("TerminalTime"), end.get()));
      capi::check(PyDict_SetItem(params.get(), constant("SamplingPeriod"), interval));

      body.at(line::request);
      capi::Ref response = exchange(body.global("requests").get(), url.get(), headers.get(), params.get(),
                                    bounds, point, window);

      body.at(line::clean_up);
      capi::Ref text = capi::own(PyObject_GetAttr(response.get(), constant("text")));
      text = call_method(text.get(), "replace", constant("\"["), constant("["));
      text = call_method(text.get(), "replace", constant("]\""), constant("]"));

      body.at(line::decode);
      capi::Ref loads = capi::own(PyObject_GetAttr(body.global("json").get(), constant("loads")));
      capi::Ref rows = capi::call(loads.get(), text.get());

      // Each window's values go straight onto the point's list, which is
      // how the windows of one point join into its column.
      body.at(line::row_loop);
      require_rows(rows.get(), point, window);
      for_each(body, line::row_loop, rows.get(), [&](PyObject* row, Py_ssize_t index) {
        body.at(line::row_value);
        capi::Ref value = capi::item_at(row, 1);
        require_number(value.get(), index, point, window);
        capi::check(PyList_Append(values.get(), value.get()));
        if (times) {
          capi::Ref when = capi::item_at(row, 0);
          capi::check(PyList_Append(times.get(), when.get()));
        }
      });
    });

    body.at(line::append_point);
    capi::check(PyList_Append(all_values.get(), values.get()));
    if (times) capi::check(PyList_Append(row_times, times.get()));
  });

  body.at(line::matrix);
  require_equal_lengths(point_list.get(), all_values.get());
  capi::Ref transpose = capi::own(PyObject_GetAttr(body.global("np").get(), constant("transpose")));
  capi::Ref array = capi::own(PyObject_GetAttr(body.global("np").get(), constant("array")));
  capi::Ref history = capi::call(array.get(), all_values.get());
  return capi::call(transpose.get(), history.get());
}

}  // namespace

capi::Ref get_history_value(Body& body, Args args) { return history_matrix(body, args, nullptr); }

capi::Ref get_history_value_with_times(Body& body, Args args) {
  capi::Ref row_times = capi::own(PyList_New(0));
  capi::Ref matrix = history_matrix(body, args, row_times.get());
  capi::Ref pair = capi::own(PyTuple_New(2));
  PyTuple_SET_ITEM(pair.get(), 0, matrix.release());
  PyTuple_SET_ITEM(pair.get(), 1, row_times.release());
  return pair;
}

}  // namespace quorvel
