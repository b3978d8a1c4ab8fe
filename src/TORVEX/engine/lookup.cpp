// getScore(unit, system, subsystem, type): the score of the first weight row
// whose identifying columns equal the arguments.
#include "engine/engine.hpp"

namespace torvex::engine {
namespace {

struct Column {
    const Interned* name;
    PyObject* argument;
};

// def getScore(self, unit=None, system=None, subsystem=None, type=None)
Ref get_score(const Globals&, PyObject* self, PyObject* unit_arg, PyObject* system_arg, PyObject* subsystem_arg,
              PyObject* type_arg) {
    const Interned* table;
    Column columns[4];
    size_t ncolumns;
    if (compare(subsystem_arg, Py_None, Py_NE)) {
        table = &subsystemweightlist;
        columns[0] = {&unit, unit_arg}, columns[1] = {&system, system_arg};
        columns[2] = {&subsystem, subsystem_arg}, columns[3] = {&type, type_arg};
        ncolumns = 4;
    } else if (compare(system_arg, Py_None, Py_NE) && compare(subsystem_arg, Py_None, Py_EQ)) {
        table = &systemweightlist;
        columns[0] = {&unit, unit_arg}, columns[1] = {&system, system_arg}, columns[2] = {&type, type_arg};
        ncolumns = 3;
    } else if (compare(unit_arg, Py_None, Py_NE) && compare(system_arg, Py_None, Py_EQ)) {
        table = &unitweightlist;
        columns[0] = {&unit, unit_arg}, columns[1] = {&type, type_arg};
        ncolumns = 2;
    } else {
        return none();
    }

    // The first row whose compared columns all match; row[col] == argument,
    // stopping at the first column that does not.
    Ref view = call_method(getattr(self, *table).get(), items);
    Ref it = own(PyObject_GetIter(view.get()));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref pair = Ref::steal(raw), kv[2];
        unpack(pair.get(), kv, 2);
        PyObject* row = kv[1].get();
        bool match = true;
        for (size_t i = 0; i < ncolumns && match; ++i)
            match = compare(getitem(row, *columns[i].name).get(), columns[i].argument, Py_EQ);
        if (match) {
            Ref output = getattr(self, outputData);
            return getitem(output.get(), getitem(row, scoreoutput).get());
        }
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
    return none();
}

}  // namespace
}  // namespace torvex::engine

namespace torvex {
const FunctionDef engine_getScore = define({
    .qualname = "HealthyScoringSystem.getScore",
    .params = {"self", "unit", "system", "subsystem", "type"},
    .defaults = 4,
    .body = body<engine::get_score>,
});
}
