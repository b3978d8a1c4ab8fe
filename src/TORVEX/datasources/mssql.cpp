// MSSQL: the gateway to SQL Server over the pymssql driver. Every operation
// opens its own connection and closes it when the operation succeeded.
#include "module/registry.hpp"

namespace torvex {
namespace {

const Interned s_host("host"), s_user("user"), s_pwd("pwd"), s_db("db"), s_conn("conn");
const Interned s_password("password"), s_database("database"), s_port("port"), s_charset("charset");
const Interned s_connect("connect"), s_cursor("cursor"), s_execute("execute"), s_fetchall("fetchall");
const Interned s_description("description"), s_commit("commit"), s_close("close");
const Interned s_pymssql("pymssql"), s_config("config"), s_PORT("_PORT"), s_utf8("utf8");
const Interned s_GetConnect("_MSSQL__GetConnect");

// def __init__(self, host, user, pwd, database)
Ref init(const Args& a) {
    setattr(a[0], s_host, a[1]);
    setattr(a[0], s_user, a[2]);
    setattr(a[0], s_pwd, a[3]);
    setattr(a[0], s_db, a[4]);
    return none();
}

// def __GetConnect(self)
Ref get_connect(const Args& a) {
    PyObject* self = a[0];
    if (!truth(getattr(self, s_db).get())) raise(PyExc_NameError, "没有设置数据库信息");
    Ref connect = getattr(global(a.globals, s_pymssql).get(), s_connect);
    Ref host = getattr(self, s_host), user = getattr(self, s_user), pwd = getattr(self, s_pwd);
    Ref db = getattr(self, s_db), port = getattr(global(a.globals, s_config).get(), s_PORT);
    Ref conn = call_keywords(connect.get(), {{&s_host, host.get()},
                                             {&s_user, user.get()},
                                             {&s_password, pwd.get()},
                                             {&s_database, db.get()},
                                             {&s_port, port.get()},
                                             {&s_charset, s_utf8.get()}});
    setattr(self, s_conn, conn.get());
    Ref cursor = call_method(getattr(self, s_conn).get(), s_cursor);
    if (!truth(cursor.get())) raise(PyExc_NameError, "连接数据库失败");
    return cursor;
}

Ref cursor_of(PyObject* self) { return call(getattr(self, s_GetConnect).get()); }

Ref slice(Py_ssize_t start, Py_ssize_t stop, bool has_stop) {
    Ref a = integer(start);
    Ref b = has_stop ? integer(stop) : none();
    return own(PySlice_New(start ? a.get() : nullptr, b.get(), nullptr));
}

// def ExecQuery(self, sql)
Ref exec_query(const Args& a) {
    PyObject* self = a[0];
    Ref cur = cursor_of(self);
    call_method(cur.get(), s_execute, {a[1]});
    Ref rows = call_method(cur.get(), s_fetchall);

    // Each row without its first value, in place.
    const Py_ssize_t n = length(rows.get());
    Ref from1 = slice(1, 0, false);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref index = integer(i);
        Ref row = getitem(rows.get(), index.get());
        setitem(rows.get(), index.get(), getitem(row.get(), from1.get()).get());
    }

    // desc = desc[:0] + desc[1:]: the column entries without the first one.
    Ref desc = getattr(cur.get(), s_description);
    Ref upto0 = slice(0, 0, true);
    desc = own(PyNumber_Add(getitem(desc.get(), upto0.get()).get(), getitem(desc.get(), from1.get()).get()));

    // [dict(zip([d[0] for d in desc], row)) for row in rows]
    Ref result = own(PyList_New(0));
    Ref zero = integer(0);
    for_each(rows.get(), [&](PyObject* row) {
        Ref names = own(PyList_New(0));
        for_each(desc.get(), [&](PyObject* entry) { check(PyList_Append(names.get(), getitem(entry, zero.get()).get())); });
        Ref record = own(PyDict_New());
        Ref name_it = own(PyObject_GetIter(names.get()));
        Ref value_it = own(PyObject_GetIter(row));
        for (;;) {
            Ref name = Ref::steal(PyIter_Next(name_it.get()));
            if (!name) break;
            Ref value = Ref::steal(PyIter_Next(value_it.get()));
            if (!value) break;
            setitem(record.get(), name.get(), value.get());
        }
        if (PyErr_Occurred()) throw PyErrorSet{};
        check(PyList_Append(result.get(), record.get()));
    });

    call_method(getattr(self, s_conn).get(), s_close);
    return result;
}

// def ExecNonQuery(self, sql)
Ref exec_non_query(const Args& a) {
    PyObject* self = a[0];
    Ref cur = cursor_of(self);
    call_method(cur.get(), s_execute, {a[1]});
    call_method(getattr(self, s_conn).get(), s_commit);
    call_method(getattr(self, s_conn).get(), s_close);
    return none();
}

}  // namespace

const FunctionDef mssql_init{"__init__", "MSSQL.__init__", {"self", "host", "user", "pwd", "database"}, 5, false,
                             nullptr, "(self, host, user, pwd, database)", init};

const FunctionDef mssql_GetConnect{"__GetConnect", "MSSQL.__GetConnect", {"self"}, 1, true,
                                   "得到连接信息\n返回: conn.cursor()", "(self)", get_connect};

const FunctionDef mssql_ExecQuery{"ExecQuery", "MSSQL.ExecQuery", {"self", "sql"}, 2, false,
                                  "执行查询语句\n返回的是一个list，list的元素是记录行", "(self, sql)", exec_query};

const FunctionDef mssql_ExecNonQuery{"ExecNonQuery", "MSSQL.ExecNonQuery", {"self", "sql"}, 2, false,
                                     "执行非查询语句\n\n"
                                     "调用示例：\n"
                                     "    cur = self.__GetConnect()\n"
                                     "    cur.execute(sql)\n"
                                     "    self.conn.commit()\n"
                                     "    self.conn.close()",
                                     "(self, sql)", exec_non_query};

}  // namespace torvex
