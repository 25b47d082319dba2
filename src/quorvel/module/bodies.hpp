// The bodies of the module's seven functions, each in the area it belongs to.
#pragma once

#include "quorvel/module/body.hpp"

namespace quorvel {

// data_access/mssql_helper.cpp
capi::Ref mssql_init(Body& body, Args args);
capi::Ref mssql_get_connect(Body& body, Args args);
capi::Ref mssql_exec_query(Body& body, Args args);
capi::Ref mssql_exec_non_query(Body& body, Args args);

// data_access/model_lookup.cpp
capi::Ref get_model_by_id(Body& body, Args args);

// monitoring/pca.cpp
capi::Ref pca(Body& body, Args args);

// data_access/history_values.cpp
capi::Ref get_history_value(Body& body, Args args);
// The same call, answering (matrix, row times): for the product's own
// checks of the historian's rows, never bound in the module namespace.
capi::Ref get_history_value_with_times(Body& body, Args args);

// module/driver.cpp: the demonstration driver, run when the module is the
// main module.  Its values are bound in the module namespace.
void run_driver(Body& body);

}  // namespace quorvel
