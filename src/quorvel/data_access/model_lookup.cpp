// `get_model_by_ID`: the stored configuration of one model, read from
// [alert].[dbo].[Model_CFG] through the `MSSQL` helper and decoded from JSON.
//
// The id travels as the statement's one bound parameter, in the client
// library's placeholder style; it never becomes part of the statement text,
// whatever it holds.  The server's host, login and password are settings
// read at every call; the password goes to the helper and nowhere else.
#include "quorvel/data_access/keyword_call.hpp"
#include "quorvel/module/bodies.hpp"
#include "quorvel/module/source_lines.hpp"
#include "quorvel/settings/settings.hpp"

namespace quorvel {
namespace line = lines::get_model_by_id;

namespace {

constexpr std::string_view kDatabase = "alert";
constexpr std::string_view kModelQuery =
    "SELECT Model_info FROM [alert].[dbo].[Model_CFG] WHERE model_id = %s";

}  // namespace

capi::Ref get_model_by_id(Body& body, Args args) {
  PyObject* model_id = args[0];

  body.at(line::helper);
  capi::Ref helper_class = body.global("MSSQL");
  capi::Ref host = settings::required(settings::kMssqlHost);
  capi::Ref user = settings::required(settings::kMssqlUser);
  capi::Ref pwd = settings::required(settings::kMssqlPassword);
  data_access::Keywords<4> helper_settings{{"host", "user", "pwd", "database"},
                                           {host.get(), user.get(), pwd.get(), constant(kDatabase)}};
  capi::Ref ms =
      data_access::call_with_keywords(helper_class.get(), std::array<PyObject*, 0>{}, helper_settings);

  body.at(line::query);
  capi::Ref params = capi::own(PyTuple_Pack(1, model_id));
  capi::Ref exec_query = capi::own(PyObject_GetAttr(ms.get(), constant("ExecQuery")));
  capi::Ref resList = capi::call(exec_query.get(), constant(kModelQuery), params.get());

  body.at(line::decode);
  capi::Ref loads = capi::own(PyObject_GetAttr(body.global("json").get(), constant("loads")));
  capi::Ref first_row = capi::item_at(resList.get(), 0);
  capi::Ref model_info = capi::item_at(first_row.get(), 0);
  return capi::call(loads.get(), model_info.get());
}

}  // namespace quorvel
