// indexMap(csvFileName): a CSV table as a dictionary of rows keyed by their
// first cell, the header naming the columns.
#include "engine/engine.hpp"

#include <exception>

namespace torvex::engine {
namespace {

const Interned s_open("open"), s_csv("csv"), s_reader("reader"), s_line_num("line_num"), s_mode_r("r");

// Closes a file whatever happens. On the normal path close() is called and its
// error propagates; when the scope is left by an exception, the file is closed
// with that error still travelling, and an error of close is chained to it, as
// a `finally` block would.
class ClosingFile {
public:
    explicit ClosingFile(Ref file) : file_(std::move(file)) {}
    ClosingFile(const ClosingFile&) = delete;
    ClosingFile& operator=(const ClosingFile&) = delete;
    ~ClosingFile() {
        if (!file_) return;
        PendingError pending;
        // By its C name: the interned name may not exist yet, and making it could throw here.
        Ref closed = Ref::steal(PyObject_CallMethod(file_.get(), "close", nullptr));
        if (!closed) pending.chain();
    }

    PyObject* get() const { return file_.get(); }
    void close_now() {
        Ref file = std::move(file_);
        call_method(file.get(), close);
    }

private:
    Ref file_;
};

// Reads the records of `file` into a new dictionary.
Ref read_map(const Globals& g, PyObject* file) {
    Ref map = own(PyDict_New());
    Ref reader = call(getattr(global(g, s_csv).get(), s_reader).get(), {file});
    Ref colnames = own(PyList_New(0));
    Ref one = integer(1), zero = integer(0);
    for_each(reader.get(), [&](PyObject* item) {
        if (compare(getattr(reader.get(), s_line_num).get(), one.get(), Py_EQ)) {
            for_each(item, [&](PyObject* cell) { check(PyList_Append(colnames.get(), cell)); });
            return;
        }
        // for i in range(len(colnames) - 1): details[colnames[i + 1]] = item[i + 1]
        Ref details = own(PyDict_New());
        Builtin range(g, builtin::range), len(g, builtin::len);
        if (range.real() && len.real()) {
            const Py_ssize_t columns = PyList_GET_SIZE(colnames.get());
            for (Py_ssize_t i = 0; i + 1 < columns; ++i) {
                Ref index = integer(i + 1);
                Ref cell = getitem(item, index.get());
                Ref name = list_item(colnames.get(), i + 1);
                setitem(details.get(), name.get(), cell.get());
            }
        } else {
            Ref last = own(PyNumber_Subtract(len_of(len, colnames.get()).get(), one.get()));
            for_each(range({last.get()}).get(), [&](PyObject* i) {
                Ref cell = getitem(item, own(PyNumber_Add(i, one.get())).get());
                Ref name = getitem(colnames.get(), own(PyNumber_Add(i, one.get())).get());
                setitem(details.get(), name.get(), cell.get());
            });
        }
        // map[item[0]] = details
        setitem(map.get(), getitem(item, zero.get()).get(), details.get());
    });
    return map;
}

// def indexMap(self, csvFileName)
Ref index_map(const Globals& g, PyObject*, PyObject* csvFileName) {
    ClosingFile file(call(global(g, s_open).get(), {csvFileName, s_mode_r.get()}));
    Ref map = read_map(g, file.get());
    file.close_now();
    return map;
}

}  // namespace
}  // namespace torvex::engine

namespace torvex {
const FunctionDef engine_indexMap = define({
    .qualname = "HealthyScoringSystem.indexMap",
    .params = {"self", "csvFileName"},
    .body = body<engine::index_map>,
});
}
