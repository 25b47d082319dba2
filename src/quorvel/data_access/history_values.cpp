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
#include <algorithm>
#include <cstddef>
#include <string>

#include "data_access/keyword_call.hpp"
#include "module/bodies.hpp"
#include "module/source_lines.hpp"
#include "settings/settings.hpp"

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

capi::Ref get_history_value(Body& body, Args args) {
  PyObject* points = args[0];
  PyObject* time = args[1];
  PyObject* interval = args[2];

  body.at(line::url);
  capi::Ref url = historian_url();
  capi::Ref timeout = settings::historian_timeout();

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
      capi::Ref get = capi::own(PyObject_GetAttr(body.global("requests").get(), constant("get")));
      data_access::Keywords<3> options{{"headers", "params", "timeout"},
                                       {headers.get(), params.get(), timeout.get()}};
      capi::Ref response =
          data_access::call_with_keywords(get.get(), std::array<PyObject*, 1>{url.get()}, options);
      call_method(response.get(), "raise_for_status");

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
      });
    });

    body.at(line::append_point);
    capi::check(PyList_Append(all_values.get(), values.get()));
  });

  body.at(line::matrix);
  require_equal_lengths(point_list.get(), all_values.get());
  capi::Ref transpose = capi::own(PyObject_GetAttr(body.global("np").get(), constant("transpose")));
  capi::Ref array = capi::own(PyObject_GetAttr(body.global("np").get(), constant("array")));
  capi::Ref history = capi::call(array.get(), all_values.get());
  return capi::call(transpose.get(), history.get());
}

}  // namespace quorvel
