// The SQL Server helper `MSSQL`: one fresh connection per statement, through
// the client library bound as the module global `pymssql`.
//
// The settings live on the instance and are read at every connection, so a
// caller may change them between statements.  Each statement opens its own
// connection, keeps it in `conn` while it runs and closes it at the end.  A
// statement that fails after its connection opened closes that connection at
// once, before the failure goes on to the caller unchanged: a caller that
// retries a failing statement would otherwise pile up open server sessions
// until the server refuses new logins.
#include "capi/pending_error.hpp"
#include "quorvel/data_access/keyword_call.hpp"
#include "quorvel/module/bodies.hpp"
#include "quorvel/module/source_lines.hpp"

namespace quorvel {

namespace {

capi::Ref get(PyObject* self, std::string_view name) {
  return capi::own(PyObject_GetAttr(self, constant(name)));
}

void set(PyObject* self, std::string_view name, PyObject* value) {
  capi::check(PyObject_SetAttr(self, constant(name), value));
}

// Closes the connection in `conn` while a failure is on its way out.  The
// failure is set aside meanwhile and restored unchanged; should the close
// itself fail, that second error goes to the interpreter's unraisable hook,
// since the caller needs to see the failure that stopped the statement.
void close_after_failure(PyObject* self) noexcept {
  const capi::PendingError failure;
  capi::Ref conn = capi::Ref::steal(PyObject_GetAttr(self, constant("conn")));
  if (!conn) return;
  capi::Ref close = capi::Ref::steal(PyObject_GetAttr(conn.get(), constant("close")));
  capi::Ref closed = close ? capi::Ref::steal(PyObject_CallNoArgs(close.get())) : capi::Ref();
  if (!closed) PyErr_WriteUnraisable(close ? close.get() : conn.get());
}

// Runs `step`, a step taken while this statement's connection is open.
template <typename Step>
auto closing_on_failure(PyObject* self, Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const capi::PyErrorSet&) {
    close_after_failure(self);
    throw;
  }
}

// Reaches `__GetConnect` through the instance, as its private name, so that a
// failure inside it reports the inner method's entry and then the caller's.
capi::Ref open_cursor(PyObject* self) { return call_method(self, "_MSSQL__GetConnect"); }

}  // namespace

capi::Ref mssql_init(Body& body, Args args) {
  namespace line = lines::mssql_init;
  PyObject* self = args[0];
  body.at(line::set_host);
  set(self, "host", args[1]);
  body.at(line::set_user);
  set(self, "user", args[2]);
  body.at(line::set_pwd);
  set(self, "pwd", args[3]);
  body.at(line::set_db);
  set(self, "db", args[4]);
  return capi::Ref::borrow(Py_None);
}

capi::Ref mssql_get_connect(Body& body, Args args) {
  namespace line = lines::mssql_get_connect;
  PyObject* self = args[0];

  body.at(line::test_db);
  bool has_database = capi::truth(get(self, "db").get());
  if (!has_database) {
    body.at(line::no_database);
    capi::raise(PyExc_NameError, "没有设置数据库信息");
  }

  body.at(line::connect);
  capi::Ref connect = capi::own(PyObject_GetAttr(body.global("pymssql").get(), constant("connect")));
  capi::Ref host = get(self, "host");
  capi::Ref user = get(self, "user");
  capi::Ref pwd = get(self, "pwd");
  capi::Ref db = get(self, "db");
  data_access::Keywords<5> request{{"host", "user", "password", "database", "charset"},
                                   {host.get(), user.get(), pwd.get(), db.get(), constant("utf8")}};
  capi::Ref conn = data_access::call_with_keywords(connect.get(), std::array<PyObject*, 0>{}, request);
  set(self, "conn", conn.get());

  return closing_on_failure(self, [&] {
    body.at(line::cursor);
    capi::Ref cur = call_method(get(self, "conn").get(), "cursor");
    body.at(line::test_cursor);
    bool has_cursor = capi::truth(cur.get());
    if (!has_cursor) {
      body.at(line::no_cursor);
      capi::raise(PyExc_NameError, "连接数据库失败");
    }
    return cur;
  });
}

capi::Ref mssql_exec_query(Body& body, Args args) {
  namespace line = lines::mssql_exec_query;
  PyObject* self = args[0];
  PyObject* sql = args[1];
  PyObject* params = args[2];

  body.at(line::query_connect);
  capi::Ref cur = open_cursor(self);

  capi::Ref resList = closing_on_failure(self, [&] {
    body.at(line::query_execute);
    capi::Ref execute = get(cur.get(), "execute");
    capi::Ref discarded =
        params == Py_None ? capi::call(execute.get(), sql) : capi::call(execute.get(), sql, params);
    body.at(line::query_fetch);
    return call_method(cur.get(), "fetchall");
  });

  body.at(line::query_close);
  call_method(get(self, "conn").get(), "close");
  return resList;
}

capi::Ref mssql_exec_non_query(Body& body, Args args) {
  namespace line = lines::mssql_exec_non_query;
  PyObject* self = args[0];
  PyObject* sql = args[1];

  body.at(line::statement_connect);
  capi::Ref cur = open_cursor(self);

  closing_on_failure(self, [&] {
    body.at(line::statement_execute);
    capi::call(get(cur.get(), "execute").get(), sql);
    body.at(line::statement_commit);
    call_method(get(self, "conn").get(), "commit");
  });

  body.at(line::statement_close);
  call_method(get(self, "conn").get(), "close");
  return capi::Ref::borrow(Py_None);
}

}  // namespace quorvel
