/*
 * Holds the constant records from which initialisation builds the module's Python functions. Each
 * record ties a C++ body to the names, first line, parameters, locals, docstring and calling style
 * that Python callers and tracebacks see. The name arrays are viewed through spans, not copied, so
 * they have static storage and outlive every use. Initialisation takes the records by address,
 * passes each to make_code and then, with the module's globals, to make_function.
 */
#include "quorvel/module/function_table.hpp"

#include "quorvel/module/bodies.hpp"
#include "quorvel/module/source_lines.hpp"

namespace quorvel::functions {
namespace {

constexpr const char* init_parameters[] = {"self", "host", "user", "pwd", "database"};
constexpr const char* get_connect_parameters[] = {"self"};
constexpr const char* get_connect_locals[] = {"cur"};
// The order is the positional order, and self counts as a parameter. The optional count in the
// spec is taken from the end of this list, so a name added after params would take over its None
// default.
constexpr const char* exec_query_parameters[] = {"self", "sql", "params"};
constexpr const char* exec_query_locals[] = {"cur", "resList"};
constexpr const char* exec_non_query_parameters[] = {"self", "sql"};
constexpr const char* exec_non_query_locals[] = {"cur"};
constexpr const char* get_model_parameters[] = {"model_id"};
constexpr const char* get_model_locals[] = {"ms", "resList"};
constexpr const char* pca_parameters[] = {"model", "LockVariable", "Data_origin"};
// These names follow the three parameters in co_varnames, so Data stands at index 3. They serve
// inspection of the code object; the work itself is done in C++.
constexpr const char* pca_locals[] = {
    "Data",       "featValue", "featVec",   "k",         "selectVec",   "numbel_variable",
    "C_",         "X_SPE",     "II",        "DIAG_Fai",  "D_Fai",       "X_Fai",
    "limit_line", "beta_path", "FAI_list",  "paraState", "para_length", "i",
    "Y",          "beta",      "beta_end",  "index",     "res",         "beta_new",
    "finalData",  "reconData", "errorData", "R",         "vector1",     "vector2",
    "items",      "result"};
constexpr const char* history_parameters[] = {"points", "time", "interval"};
// Shared by both history specs, so a change here shows in the code objects of both. Here params is
// a local, unlike in ExecQuery, where it is a parameter.
constexpr const char* history_locals[] = {
    "url",   "timeout", "headers", "point_list", "time_list", "all_values", "point", "values", "window",
    "start", "end",     "params",  "response",   "text",      "rows",       "row",   "value"};

// The line breaks and the eight-space margins belong to the string, so tidying them would change
// the docstring.
constexpr const char* get_connect_doc = "\n        得到连接信息\n        返回: conn.cursor()\n        ";
constexpr const char* exec_query_doc =
    "\n        执行查询语句\n"
    "        返回的是一个包含tuple的list，list的元素是记录行，tuple的元素是每行记录的字段\n        ";
constexpr const char* exec_non_query_doc =
    "\n        执行非查询语句\n\n        调用示例：\n"
    "            cur = self.__GetConnect()\n"
    "            cur.execute(sql)\n"
    "            self.conn.commit()\n"
    "            self.conn.close()\n        ";

}  // namespace

// The body is written with quorvel:: because inside this namespace the plain name means the spec
// being defined. The empty braces give no locals, and the null pointer gives no docstring.
const FunctionSpec mssql_init{"__init__",
                              "MSSQL.__init__",
                              "quorvel.MSSQL.__init__",
                              lines::mssql_init::first,
                              init_parameters,
                              {},
                              0,
                              nullptr,
                              CallingStyle::positional_or_keyword,
                              quorvel::mssql_init};
// The name stays unmangled here, while the class dictionary stores the method as
// _MSSQL__GetConnect. The single positional argument is self, so a call on an instance passes
// nothing more.
const FunctionSpec mssql_get_connect{"__GetConnect",
                                     "MSSQL.__GetConnect",
                                     "quorvel.MSSQL.__GetConnect",
                                     lines::mssql_get_connect::first,
                                     get_connect_parameters,
                                     get_connect_locals,
                                     0,
                                     get_connect_doc,
                                     CallingStyle::single_positional,
                                     quorvel::mssql_get_connect};
// With an optional count of 1 out of three parameters, self and sql are required and params
// defaults to None.
const FunctionSpec mssql_exec_query{"ExecQuery",
                                    "MSSQL.ExecQuery",
                                    "quorvel.MSSQL.ExecQuery",
                                    lines::mssql_exec_query::first,
                                    exec_query_parameters,
                                    exec_query_locals,
                                    1,
                                    exec_query_doc,
                                    CallingStyle::positional_or_keyword,
                                    quorvel::mssql_exec_query};
const FunctionSpec mssql_exec_non_query{"ExecNonQuery",
                                        "MSSQL.ExecNonQuery",
                                        "quorvel.MSSQL.ExecNonQuery",
                                        lines::mssql_exec_non_query::first,
                                        exec_non_query_parameters,
                                        exec_non_query_locals,
                                        0,
                                        exec_non_query_doc,
                                        CallingStyle::positional_or_keyword,
                                        quorvel::mssql_exec_non_query};
// The name is also the key under which initialisation binds the function, so its capital ID
// matters to callers. The single positional style takes no keywords: get_model_by_ID(5) fits,
// get_model_by_ID(model_id=5) does not.
const FunctionSpec get_model_by_id{"get_model_by_ID",
                                   "get_model_by_ID",
                                   "quorvel.get_model_by_ID",
                                   lines::get_model_by_id::first,
                                   get_model_parameters,
                                   get_model_locals,
                                   0,
                                   nullptr,
                                   CallingStyle::single_positional,
                                   quorvel::get_model_by_id};
const FunctionSpec pca{"pca",
                       "pca",
                       "quorvel.pca",
                       lines::pca::first,
                       pca_parameters,
                       pca_locals,
                       0,
                       nullptr,
                       CallingStyle::positional_or_keyword,
                       quorvel::pca};
const FunctionSpec get_history_value{"get_history_value",
                                     "get_history_value",
                                     "quorvel.get_history_value",
                                     lines::get_history_value::first,
                                     history_parameters,
                                     history_locals,
                                     0,
                                     nullptr,
                                     CallingStyle::positional_or_keyword,
                                     quorvel::get_history_value};
// Differs from get_history_value only in its body, so both show the same name, signature and first
// line, 214. Initialisation sets it as an attribute on that function and does not bind it in the
// namespace, where the equal name would replace the ordinary one.
const FunctionSpec get_history_value_with_times{"get_history_value",
                                                "get_history_value",
                                                "quorvel.get_history_value",
                                                lines::get_history_value::first,
                                                history_parameters,
                                                history_locals,
                                                0,
                                                nullptr,
                                                CallingStyle::positional_or_keyword,
                                                quorvel::get_history_value_with_times};

}  // namespace quorvel::functions
