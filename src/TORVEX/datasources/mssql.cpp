// MSSQL: the gateway to SQL Server over the pymssql driver. Every operation
// opens its own connection and closes it when the operation succeeded.
#include "module/registry.hpp"
#include "support/builtins.hpp"
#include "support/names.hpp"

namespace torvex {
namespace {

using namespace names;

// Runs SQL text through pymssql and hands query results back as a list of dictionaries keyed by
// column name, without the first column. The constructor only stores the settings, so a bad host
// or password shows up at the first operation. Both operations get their cursor from __GetConnect,
// which leaves the connection in self.conn, and they commit or close through that attribute. Each
// connect replaces self.conn, so one object serves one operation at a time.
const Interned s_db("db"), s_conn("conn"), s_password("password"), s_port("port"), s_charset("charset");
const Interned s_connect("connect"), s_cursor("cursor"), s_execute("execute"), s_fetchall("fetchall");
const Interned s_description("description"), s_commit("commit");
const Interned s_pymssql("pymssql"), s_PORT("_PORT"), s_utf8("utf8");
// Python mangles __GetConnect inside class MSSQL to this name; a lookup by string from C++ gets no
// mangling, so the full form is spelled out.
const Interned s_GetConnect("_MSSQL__GetConnect");

// def __init__(self, host, user, pwd, database)
Ref init(const Globals&, PyObject* self, PyObject* host_arg, PyObject* user_arg, PyObject* pwd_arg,
         PyObject* database_arg) {
    setattr(self, host, host_arg);
    setattr(self, user, user_arg);
    setattr(self, pwd, pwd_arg);
    setattr(self, s_db, database_arg);
    return none();
}

// def __GetConnect(self)
Ref get_connect(const Globals& g, PyObject* self) {
    // None or an empty database name ends here with NameError, before the driver is looked up.
    if (!truth(getattr(self, s_db).get())) raise(PyExc_NameError, "没有设置数据库信息");
    Ref connect = getattr(global(g, s_pymssql).get(), s_connect);
    Ref host_v = getattr(self, host), user_v = getattr(self, user), pwd_v = getattr(self, pwd);
    Ref db_v = getattr(self, s_db), port_v = getattr(global(g, config).get(), s_PORT);
    Ref conn = call_keywords(connect.get(), {{&host, host_v.get()},
                                             {&user, user_v.get()},
                                             {&s_password, pwd_v.get()},
                                             {&database, db_v.get()},
                                             {&s_port, port_v.get()},
                                             {&s_charset, s_utf8.get()}});
    // Stored before the cursor is requested, because the callers receive only the cursor and reach
    // the connection through self.conn.
    setattr(self, s_conn, conn.get());
    Ref cursor = call_method(getattr(self, s_conn).get(), s_cursor);
    if (!truth(cursor.get())) raise(PyExc_NameError, "连接数据库失败");
    return cursor;
}

// Goes through the attribute rather than calling get_connect directly, so a replacement set on the
// object or a subclass takes effect.
Ref cursor_of(PyObject* self) { return call(getattr(self, s_GetConnect).get()); }

// A zero start becomes None, and stop is ignored unless has_stop is set: (1, 0, false) gives [1:],
// (0, 0, true) gives [:0].
Ref slice(Py_ssize_t start, Py_ssize_t stop, bool has_stop) {
    Ref a = integer(start);
    Ref b = has_stop ? integer(stop) : none();
    return own(PySlice_New(start ? a.get() : nullptr, b.get(), nullptr));
}

// dict(zip(names, values)), the pairs in order, stopping at the shorter
Ref record_of(const Builtin& dict, const Builtin& zip, PyObject* names, PyObject* values) {
    // If either name has been rebound, the replacement objects are called; the loop below stands
    // in only for the real builtins.
    if (!dict.real() || !zip.real()) {
        Ref pairs = zip({names, values});
        return dict({pairs.get()});
    }
    Ref record = own(PyDict_New());
    Ref name_it = own(PyObject_GetIter(names));
    Ref value_it = own(PyObject_GetIter(values));
    for (;;) {
        // The name is taken first, so once the names run out no further value is consumed. Names
        // a, b with values 1, 2, 3 give {a: 1, b: 2}; a repeated name keeps its last value.
        Ref name = Ref::steal(PyIter_Next(name_it.get()));
        if (!name) break;
        Ref value = Ref::steal(PyIter_Next(value_it.get()));
        if (!value) break;
        setitem(record.get(), name.get(), value.get());
    }
    // PyIter_Next returns null both at the end and on an error, so only this check tells a short
    // row from a failed one.
    if (PyErr_Occurred()) throw PyErrorSet{};
    return record;
}

// def ExecQuery(self, sql)
Ref exec_query(const Globals& g, PyObject* self, PyObject* sql) {
    Ref cur = cursor_of(self);
    call_method(cur.get(), s_execute, {sql});
    Ref rows = call_method(cur.get(), s_fetchall);

    // for i in range(len(resList)): resList[i] = resList[i][1:]
    Ref from1 = slice(1, 0, false);
    // Replaces the row inside the fetched list: (7, "a", 3) becomes ("a", 3).
    auto drop_first = [&](PyObject* index) {
        Ref row = getitem(rows.get(), index);
        setitem(rows.get(), index, getitem(row.get(), from1.get()).get());
    };
    Builtin range(g, builtin::range), len(g, builtin::len);
    if (range.real() && len.real()) {
        const Py_ssize_t n = length(rows.get());
        for (Py_ssize_t i = 0; i < n; ++i) drop_first(integer(i).get());
    } else {
        for_each(range({len_of(len, rows.get()).get()}).get(), drop_first);
    }

    // desc = desc[:0] + desc[1:]: the column entries without the first one.
    Ref desc = getattr(cur.get(), s_description);
    // The description loses its first entry just as the rows did, which keeps names and values
    // aligned: columns id, name, value leave name, value.
    Ref upto0 = slice(0, 0, true);
    Ref head = getitem(desc.get(), upto0.get());
    Ref tail = getitem(desc.get(), from1.get());
    desc = own(PyNumber_Add(head.get(), tail.get()));

    // [dict(zip([d[0] for d in desc], row)) for row in rows]
    Ref result = own(PyList_New(0));
    Ref zero = integer(0);
    // The names are collected again for each row from entry[0], the column name in a DB-API
    // description. With no rows the result is an empty list.
    for_each(rows.get(), [&](PyObject* row) {
        Builtin dict(g, builtin::dict), zip(g, builtin::zip);
        Ref names = own(PyList_New(0));
        for_each(desc.get(), [&](PyObject* entry) { check(PyList_Append(names.get(), getitem(entry, zero.get()).get())); });
        check(PyList_Append(result.get(), record_of(dict, zip, names.get(), row).get()));
    });

    // The rows are already in memory, so closing the connection does not affect the result.
    call_method(getattr(self, s_conn).get(), close);
    return result;
}

// def ExecNonQuery(self, sql)
Ref exec_non_query(const Globals&, PyObject* self, PyObject* sql) {
    Ref cur = cursor_of(self);
    call_method(cur.get(), s_execute, {sql});
    // The commit must come before the close: pymssql does not autocommit by default, and closing
    // discards uncommitted changes.
    call_method(getattr(self, s_conn).get(), s_commit);
    call_method(getattr(self, s_conn).get(), close);
    return none();
}

}  // namespace

// The parameter names stand in the order of init's arguments after the globals.
const FunctionDef mssql_init = define({
    .qualname = "MSSQL.__init__",
    .params = {"self", "host", "user", "pwd", "database"},
    .body = body<init>,
});

const FunctionDef mssql_GetConnect = define({
    .qualname = "MSSQL.__GetConnect",
    .params = {"self"},
    .doc = "得到连接信息\n返回: conn.cursor()",
    .body = body<get_connect>,
});

const FunctionDef mssql_ExecQuery = define({
    .qualname = "MSSQL.ExecQuery",
    .params = {"self", "sql"},
    .doc = "执行查询语句\n返回的是一个list，list的元素是记录行",
    .body = body<exec_query>,
});

const FunctionDef mssql_ExecNonQuery = define({
    .qualname = "MSSQL.ExecNonQuery",
    .params = {"self", "sql"},
    .doc = "执行非查询语句\n\n"
           "调用示例：\n"
           "    cur = self.__GetConnect()\n"
           "    cur.execute(sql)\n"
           "    self.conn.commit()\n"
           "    self.conn.close()",
    .body = body<exec_non_query>,
});

}  // namespace torvex
