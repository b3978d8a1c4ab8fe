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

// dict(zip([str(i) for i in range(len(rows))], rows)): zip stops when the keys
// run out, without asking `rows` for one more.
Ref keyed_by_position(PyObject* rows) {
    const Py_ssize_t n = length(rows);
    Ref it = own(PyObject_GetIter(rows));
    Ref table = own(PyDict_New());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref key = own(PyUnicode_FromFormat("%zd", i));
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

    // All six queries complete before the first attribute is set.
    Ref rows[std::size(tables)];
    for (size_t t = 0; t < std::size(tables); ++t) {
        Ref sql = text(tables[t].first);
        rows[t] = call_method(ms.get(), s_ExecQuery, {sql.get()});
    }
    for (size_t t = 0; t < std::size(tables); ++t) setattr(self, *tables[t].second, keyed_by_position(rows[t].get()).get());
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
