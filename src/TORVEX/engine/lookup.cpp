// getScore(unit, system, subsystem, type): the score of the first weight row
// whose identifying columns equal the arguments.
#include "engine/engine.hpp"

namespace torvex::engine {
namespace {

const Interned s_unit("unit"), s_system("system"), s_subsystem("subsystem"), s_type("type"), s_items("items");

struct Column {
    const Interned* name;
    PyObject* argument;
};

// def getScore(self, unit=None, system=None, subsystem=None, type=None)
Ref get_score(const Args& a) {
    PyObject* self = a[0];
    PyObject *unit = a[1], *system = a[2], *subsystem = a[3], *type = a[4];

    const Interned* table;
    Column columns[4];
    size_t ncolumns;
    if (compare(subsystem, Py_None, Py_NE)) {
        table = &subsystemweightlist;
        columns[0] = {&s_unit, unit}, columns[1] = {&s_system, system};
        columns[2] = {&s_subsystem, subsystem}, columns[3] = {&s_type, type};
        ncolumns = 4;
    } else if (compare(system, Py_None, Py_NE) && compare(subsystem, Py_None, Py_EQ)) {
        table = &systemweightlist;
        columns[0] = {&s_unit, unit}, columns[1] = {&s_system, system}, columns[2] = {&s_type, type};
        ncolumns = 3;
    } else if (compare(unit, Py_None, Py_NE) && compare(system, Py_None, Py_EQ)) {
        table = &unitweightlist;
        columns[0] = {&s_unit, unit}, columns[1] = {&s_type, type};
        ncolumns = 2;
    } else {
        return none();
    }

    // The first row whose compared columns all match; row[col] == argument,
    // stopping at the first column that does not.
    Ref view = call_method(getattr(self, *table).get(), s_items);
    Ref it = own(PyObject_GetIter(view.get()));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref pair = Ref::steal(raw), key, row;
        unpack2(pair.get(), key, row);
        bool match = true;
        for (size_t i = 0; i < ncolumns && match; ++i)
            match = compare(getitem(row.get(), *columns[i].name).get(), columns[i].argument, Py_EQ);
        if (match) {
            Ref output = getattr(self, outputData);
            return getitem(output.get(), getitem(row.get(), scoreoutput).get());
        }
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
    return none();
}

}  // namespace
}  // namespace torvex::engine

namespace torvex {
const FunctionDef engine_getScore{"getScore",
                                  "HealthyScoringSystem.getScore",
                                  {"self", "unit", "system", "subsystem", "type"},
                                  1,
                                  false,
                                  nullptr,
                                  "(self, unit=None, system=None, subsystem=None, type=None)",
                                  engine::get_score};
}
