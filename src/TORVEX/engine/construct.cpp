// HealthyScoringSystem(): reads the six configuration tables into
// dictionaries keyed by row position, and prepares the result dictionaries.
#include "engine/engine.hpp"

namespace torvex::engine {
namespace {

const Interned s_config("config"), s_DB_HOST("_DB_HOST"), s_DB_USER("_DB_USER"), s_DB_PWD("_DB_PWD");
const Interned s_DB_NAME("_DB_NAME"), s_host("host"), s_user("user"), s_pwd("pwd"), s_database("database");
const Interned s_ExecQuery("ExecQuery"), s_eval("eval");

// The six tables in reading order, with the attribute each becomes.
const std::pair<const char*, const Interned*> tables[] = {
    {"SELECT * FROM [TORVEX].[dbo].[conditionlist]", &conditionlist},
    {"SELECT * FROM [TORVEX].[dbo].[pointconfigs]", &pointconfigs},
    {"SELECT * FROM [TORVEX].[dbo].[scorelist]", &scorelist},
    {"SELECT * FROM [TORVEX].[dbo].[subsystemweightlist]", &subsystemweightlist},
    {"SELECT * FROM [TORVEX].[dbo].[systemweightlist]", &systemweightlist},
    {"SELECT * FROM [TORVEX].[dbo].[unitweightlist]", &unitweightlist},
};

// A setting of the config module, or `fallback` when it is absent (nullptr: required).
Ref setting(PyObject* config, const Interned& name, const char* fallback) {
    Ref value;
    if (getattr_optional(config, name, value)) return value;
    if (!fallback) {
        PyErr_Format(PyExc_AttributeError, "the settings module config has no %s: it names the database connection",
                     name.text());
        throw PyErrorSet{};
    }
    return text(fallback);
}

// def __init__(self)
Ref init(const Args& a) {
    PyObject* self = a[0];
    Ref ms = open_database(a.globals);

    // All six queries complete before the first attribute is set.
    Ref rows[std::size(tables)];
    for (size_t t = 0; t < std::size(tables); ++t) {
        Ref sql = text(tables[t].first);
        rows[t] = call_method(ms.get(), s_ExecQuery, {sql.get()});
    }
    for (size_t t = 0; t < std::size(tables); ++t) {
        // dict(zip([str(i) for i in range(len(rows))], rows))
        const Py_ssize_t n = length(rows[t].get());
        Ref table = own(PyDict_New());
        Py_ssize_t i = 0;
        for_each(rows[t].get(), [&](PyObject* row) {
            if (i >= n) return;
            Ref key = own(PyUnicode_FromFormat("%zd", i++));
            check(PyDict_SetItem(table.get(), key.get(), row));
        });
        setattr(self, *tables[t].second, table.get());
    }
    for (const Interned* name : {&inputData, &conditionMap, &outputData}) setattr(self, *name, own(PyDict_New()).get());
    Ref time_module = global(a.globals, g_time);
    setattr(self, time_attr, call_method(time_module.get(), time_attr).get());
    return none();
}

}  // namespace

Ref open_database(PyObject* globals) {
    Ref config = global(globals, s_config);
    Ref host = setting(config.get(), s_DB_HOST, nullptr);
    Ref user = setting(config.get(), s_DB_USER, "sa");
    Ref pwd = setting(config.get(), s_DB_PWD, nullptr);
    Ref name = setting(config.get(), s_DB_NAME, "TORVEX");
    return call_keywords(global(globals, g_MSSQL).get(),
                         {{&s_host, host.get()}, {&s_user, user.get()}, {&s_pwd, pwd.get()}, {&s_database, name.get()}});
}

Ref eval_javascript(PyObject* globals, PyObject* text) {
    return call_method(global(globals, g_execjs).get(), s_eval, {text});
}

}  // namespace torvex::engine

namespace torvex {
const FunctionDef engine_init{"__init__", "HealthyScoringSystem.__init__", {"self"}, 1, true, nullptr, "(self)",
                              engine::init};
}
