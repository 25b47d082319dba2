// The demonstration driver: one built-in monitoring request carried from the
// model lookup through the history fetch to `pca`, with the time `pca` took
// printed.  It runs at the end of initialisation when the module is the main
// module, and binds each of its values in the module namespace.
#include "quorvel/module/bodies.hpp"
#include "quorvel/module/builtins_cache.hpp"
#include "quorvel/module/source_lines.hpp"

namespace quorvel {
namespace {

namespace line = lines::driver;

// Model 4356 at its June 2020 version, over one day of ten points sampled
// every five minutes.
constexpr const char* kRequest =
    "{\"Test_Data\":{\"time\":\"2020-06-11 08:43:34,2020-06-12 08:43:34\","
    "\"points\":\"DCS1:FI1001.PV,DCS1:FI1002.PV,DCS1:TI1003.PV,DCS1:TI1004.PV,DCS1:PI1005.PV,"
    "DCS1:LI1006.PV,DCS1:AI1007.PV,DCS1:FI1008.PNT,DCS1:TI1009.PNT,DCS1:PI1010.PNT\","
    "\"interval\":300000},\"Model_id\":4356,\"version\":\"v-2020-06-10 10:49:08\"}";

bool equals(PyObject* value, const char* text) {
  return capi::check(PyObject_RichCompareBool(value, constant(text), Py_EQ)) == 1;
}

// Binds `name` to `value` in the namespace and returns the value.
capi::Ref let(Body& body, const char* name, capi::Ref value) {
  body.bind(name, value.get());
  return value;
}

}  // namespace

void run_driver(Body& body) {
  body.at(line::request_text);
  capi::Ref info_str = let(body, "info_str", capi::str(kRequest));

  body.at(line::decode);
  capi::Ref loads = capi::attr(body.global("json").get(), "loads");
  capi::Ref info = let(body, "info", capi::call(loads.get(), info_str.get()));

  body.at(line::model_id);
  capi::Ref model_id = let(body, "model_id", capi::item(info.get(), "Model_id"));
  body.at(line::version);
  capi::Ref version = let(body, "version", capi::item(info.get(), "version"));

  body.at(line::import_morvain);
  capi::Ref morvain =
      let(body, "morvain",
          capi::own(PyImport_ImportModuleLevel("morvain", body.globals(), body.globals(), nullptr, 0)));

  body.at(line::version_test);
  capi::Ref res;
  if (equals(version.get(), "v-test")) {
    body.at(line::test_lookup);
    capi::Ref lookup = capi::attr(morvain.get(), "get_model_by_ID");
    res = let(body, "res", capi::call(lookup.get(), model_id.get(), version.get()));
  } else {
    body.at(line::versioned_lookup);
    capi::Ref lookup = capi::attr(morvain.get(), "get_model_by_id_and_version");
    res = let(body, "res", capi::call(lookup.get(), model_id.get(), version.get()));
  }

  body.at(line::algorithm);
  capi::Ref filename = let(body, "filename", capi::item(res.get(), "algorithm"));
  body.at(line::algorithm_test);
  if (!equals(filename.get(), "PCA")) return;

  body.at(line::lock_list);
  capi::Ref lock = let(body, "lock", capi::own(PyList_New(0)));
  body.at(line::point_info);
  capi::Ref point_info = let(body, "point_info", capi::item(res.get(), "pointInfo"));
  body.at(line::lock_loop);
  const Py_ssize_t points_count = PyObject_Length(point_info.get());
  if (points_count < 0) throw capi::PyErrorSet{};
  for (Py_ssize_t i = 0; i < points_count; ++i) {
    body.at(line::lock_loop);
    capi::Ref position = let(body, "i", capi::own(PyLong_FromSsize_t(i)));
    // A point whose lock flag cannot be read or tested counts as unlocked.
    try {
      capi::Ref item = capi::own(PyObject_GetItem(point_info.get(), position.get()));
      capi::Ref flag = capi::item(item.get(), "lock");
      if (capi::truth(flag.get())) capi::check(PyList_Append(lock.get(), position.get()));
    } catch (const capi::PyErrorSet&) {
      PyErr_Clear();
    }
  }

  body.at(line::test_data);
  capi::Ref test_data = let(body, "Test_Data", capi::item(info.get(), "Test_Data"));
  body.at(line::points);
  capi::Ref points = let(body, "points", capi::item(test_data.get(), "points"));
  body.at(line::window);
  capi::Ref time1 = let(body, "time1", capi::item(test_data.get(), "time"));
  body.at(line::interval);
  capi::Ref interval = let(body, "interval", capi::item(test_data.get(), "interval"));
  body.at(line::model);
  capi::Ref model = let(body, "model", capi::item(capi::item(res.get(), "para").get(), "Model_info"));

  body.at(line::fetch);
  capi::Ref fetch = body.global("get_history_value");
  capi::Ref data = let(body, "Data", capi::call(fetch.get(), points.get(), time1.get(), interval.get()));

  body.at(line::start_clock);
  capi::Ref clock = capi::attr(body.global("time").get(), "time");
  capi::Ref t1 = let(body, "t1", capi::call(clock.get()));

  body.at(line::monitor);
  capi::Ref monitor = body.global("pca");
  let(body, "result", capi::call(monitor.get(), model.get(), lock.get(), data.get()));

  body.at(line::stop_clock);
  clock = capi::attr(body.global("time").get(), "time");
  capi::Ref t2 = let(body, "t2", capi::call(clock.get()));

  body.at(line::report);
  capi::Ref elapsed = capi::own(PyNumber_Subtract(t2.get(), t1.get()));
  capi::call(builtins::print(), elapsed.get());
}

}  // namespace quorvel
