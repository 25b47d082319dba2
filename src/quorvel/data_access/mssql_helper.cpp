#include "module/bodies.hpp"

namespace quorvel {

capi::Ref mssql_init(Body&, Args) { capi::raise(PyExc_NotImplementedError, "MSSQL is not built yet"); }
capi::Ref mssql_get_connect(Body&, Args) { capi::raise(PyExc_NotImplementedError, "MSSQL is not built yet"); }
capi::Ref mssql_exec_query(Body&, Args) { capi::raise(PyExc_NotImplementedError, "MSSQL is not built yet"); }
capi::Ref mssql_exec_non_query(Body&, Args) { capi::raise(PyExc_NotImplementedError, "MSSQL is not built yet"); }

}  // namespace quorvel
