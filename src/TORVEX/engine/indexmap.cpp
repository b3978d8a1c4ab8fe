// indexMap(csvFileName): a CSV table as a dictionary of rows keyed by their
// first cell, the header naming the columns.
#include "engine/engine.hpp"

namespace torvex::engine {
namespace {

const Interned s_open("open"), s_csv("csv"), s_reader("reader"), s_line_num("line_num"), s_close("close");
const Interned s_mode_r("r");

// Reads the records of `file` into a new dictionary.
Ref read_map(PyObject* globals, PyObject* file) {
    Ref map = own(PyDict_New());
    Ref reader = call(getattr(global(globals, s_csv).get(), s_reader).get(), {file});
    Ref colnames = own(PyList_New(0));
    Ref one = integer(1);
    for_each(reader.get(), [&](PyObject* item) {
        if (compare(getattr(reader.get(), s_line_num).get(), one.get(), Py_EQ)) {
            for_each(item, [&](PyObject* cell) { check(PyList_Append(colnames.get(), cell)); });
            return;
        }
        // details[colnames[i + 1]] = item[i + 1] for i in range(len(colnames) - 1)
        Ref details = own(PyDict_New());
        const Py_ssize_t columns = PyList_GET_SIZE(colnames.get());
        for (Py_ssize_t i = 0; i + 1 < columns; ++i) {
            Ref index = integer(i + 1);
            Ref cell = getitem(item, index.get());
            setitem(details.get(), PyList_GET_ITEM(colnames.get(), i + 1), cell.get());
        }
        Ref zero = integer(0);
        setitem(map.get(), getitem(item, zero.get()).get(), details.get());
    });
    return map;
}

// def indexMap(self, csvFileName)
Ref index_map(const Args& a) {
    Ref file = call(global(a.globals, s_open).get(), {a[1], s_mode_r.get()});
    Ref map;
    const bool ok = guard([&] { map = read_map(a.globals, file.get()); });
    if (ok) {
        call_method(file.get(), s_close);
        return map;
    }
    // Close the file with the error still travelling; an error of close is
    // chained to it, as a `finally` block would.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    PyObject* closed = PyObject_CallMethodObjArgs(file.get(), s_close.get(), nullptr);
    if (closed) {
        Py_DECREF(closed);
        PyErr_Restore(type, value, tb);
    } else {
        PyObject *t2, *v2, *tb2;
        PyErr_Fetch(&t2, &v2, &tb2);
        PyErr_NormalizeException(&t2, &v2, &tb2);
        PyException_SetContext(v2, value);  // steals value
        Py_XDECREF(type);
        Py_XDECREF(tb);
        PyErr_Restore(t2, v2, tb2);
    }
    throw PyErrorSet{};
}

}  // namespace
}  // namespace torvex::engine

namespace torvex {
const FunctionDef engine_indexMap{"indexMap", "HealthyScoringSystem.indexMap", {"self", "csvFileName"}, 2, false,
                                  nullptr, "(self, csvFileName)", engine::index_map};
}
