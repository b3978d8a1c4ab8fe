// HealthyScoringSystem(): reads the six configuration tables into
// dictionaries keyed by row position, and prepares the result dictionaries.
#include "engine/engine.hpp"

#include <iterator>

namespace torvex::engine {
namespace {

const Interned s_ExecQuery("ExecQuery");

// The six tables in reading order, with the attribute each becomes.
const std::pair<const char*, const Interned*> tables[] = {
    {"SELECT * FROM [TORVEX].[dbo].[conditionlist]", &conditionlist},
    {"SELECT * FROM [TORVEX].[dbo].[pointconfigs]", &pointconfigs},
    {"SELECT * FROM [TORVEX].[dbo].[scorelist]", &scorelist},
    {"SELECT * FROM [TORVEX].[dbo].[subsystemweightlist]", &subsystemweightlist},
    {"SELECT * FROM [TORVEX].[dbo].[systemweightlist]", &systemweightlist},
    {"SELECT * FROM [TORVEX].[dbo].[unitweightlist]", &unitweightlist},
};

// The row keys of one table, [str(i) for i in range(len(rows))]. With the
// builtins' own str, range and len nothing can tell when the keys are made,
// so they are made while pairing, as far as the rows go: only the count is
// taken now.
struct RowKeys {
    Py_ssize_t count = 0;
    Ref list;  // the keys made, when str, range or len is another object
};

RowKeys row_keys(const Globals& g, PyObject* rows) {
    Builtin range(g, builtin::range), len(g, builtin::len);
    RowKeys keys;
    if (range.real() && len.real()) {
        keys.count = length(rows);
        // str is looked up for every key, but the builtins' own runs no code
        // that could rebind it.
        if (keys.count == 0 || Builtin(g, builtin::str).real()) return keys;
        keys.list = own(PyList_New(0));
        for (Py_ssize_t i = 0; i < keys.count; ++i)
            check(PyList_Append(keys.list.get(), text_of(g, integer(i).get()).get()));
        return keys;
    }
    keys.list = own(PyList_New(0));
    Ref indices = range({len_of(len, rows).get()});
    for_each(indices.get(), [&](PyObject* i) { check(PyList_Append(keys.list.get(), text_of(g, i).get())); });
    return keys;
}

// The keys as a list, made now if they were left to the pairing.
PyObject* key_list(RowKeys& keys) {
    if (!keys.list) {
        keys.list = own(PyList_New(0));
        for (Py_ssize_t i = 0; i < keys.count; ++i)
            check(PyList_Append(keys.list.get(), own(PyUnicode_FromFormat("%zd", i)).get()));
    }
    return keys.list.get();
}

// dict(zip(keys, rows)): zip stops when the keys run out, without asking
// `rows` for one more.
Ref keyed_by_position(const Globals& g, RowKeys& keys, PyObject* rows) {
    Builtin dict(g, builtin::dict), zip(g, builtin::zip);
    if (!dict.real() || !zip.real()) {
        Ref pairs = zip({key_list(keys), rows});
        return dict({pairs.get()});
    }
    const Py_ssize_t n = keys.list ? PyList_GET_SIZE(keys.list.get()) : keys.count;
    Ref it = own(PyObject_GetIter(rows));
    Ref table = own(PyDict_New());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref key = keys.list ? list_item(keys.list.get(), i) : own(PyUnicode_FromFormat("%zd", i));
        Ref row = Ref::steal(PyIter_Next(it.get()));
        if (!row) break;
        check(PyDict_SetItem(table.get(), key.get(), row.get()));
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
    return table;
}

// def __init__(self)
Ref init(const Globals& g, PyObject* self) {
    Ref ms = open_database(g);

    // All six queries complete before the first attribute is set; then the
    // keys of all six tables, then the six dictionaries.
    constexpr size_t count = std::size(tables);
    Ref rows[count];
    for (size_t t = 0; t < count; ++t) {
        Ref sql = text(tables[t].first);
        rows[t] = call_method(ms.get(), s_ExecQuery, {sql.get()});
    }
    RowKeys keys[count];
    for (size_t t = 0; t < count; ++t) keys[t] = row_keys(g, rows[t].get());
    for (size_t t = 0; t < count; ++t)
        setattr(self, *tables[t].second, keyed_by_position(g, keys[t], rows[t].get()).get());
    for (const Interned* name : {&inputData, &conditionMap, &outputData}) setattr(self, *name, own(PyDict_New()).get());
    Ref time_module = global(g, time);
    setattr(self, time, call_method(time_module.get(), time).get());
    return none();
}

}  // namespace
}  // namespace torvex::engine

namespace torvex {
const FunctionDef engine_init = define({
    .qualname = "HealthyScoringSystem.__init__",
    .params = {"self"},
    .body = body<engine::init>,
});
}
