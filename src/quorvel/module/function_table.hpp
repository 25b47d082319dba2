// The seven function objects of the module: names, lines, parameters,
// locals, docstrings and bodies.
#pragma once

#include "quorvel/module/function_spec.hpp"

namespace quorvel::functions {

extern const FunctionSpec mssql_init;
extern const FunctionSpec mssql_get_connect;
extern const FunctionSpec mssql_exec_query;
extern const FunctionSpec mssql_exec_non_query;
extern const FunctionSpec get_model_by_id;
extern const FunctionSpec pca;
extern const FunctionSpec get_history_value;
// Not in the module namespace: kept on get_history_value's function object
// as `_with_row_times` (see initialisation.cpp).
extern const FunctionSpec get_history_value_with_times;

}  // namespace quorvel::functions
