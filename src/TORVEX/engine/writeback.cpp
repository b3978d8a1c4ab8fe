// outputScore(): every condition result and score, with the acquisition time
// stamp, into its row of the five result tables; one committed UPDATE per row.
#include "engine/engine.hpp"

#include <algorithm>

namespace torvex::engine {
namespace {

const Interned s_strftime("strftime"), s_localtime("localtime"), s_stamp_format("%Y-%m-%d %H:%M:%S");
const Interned s_ExecNonQuery("ExecNonQuery"), s_keys("keys"), s_values("values");
const Interned s_replace("replace"), s_quote("'"), s_quote2("''");

// The four score tables receive the values of outputData by position.
struct ScoreRange {
    const Interned* table;
    Py_ssize_t begin, end;  // end < 0: to the last value
};

// The text between the quotes of a string literal: every ' doubled.
Ref literal_body(PyObject* s) { return call_method(s, s_replace, {s_quote.get(), s_quote2.get()}); }

// `stamp` is already a literal body; one serves every row of the pass.
void send(PyObject* ms, const Interned& table, Py_ssize_t n, PyObject* result, PyObject* stamp) {
    Ref r = literal_body(str_of(result).get());
    Ref sql = own(PyUnicode_FromFormat("UPDATE [TORVEX].[dbo].[%s] SET [result] = N'%U', [time] = N'%U' WHERE [indice] = %zd",
                                       table.text(), r.get(), stamp, n));
    call_method(ms, s_ExecNonQuery, {sql.get()});
}

Ref list_of(PyObject* mapping, const Interned& view) {
    return own(PySequence_List(call_method(mapping, view).get()));
}

// Scores are handed to rows by position. Before anything is written, make sure
// each position's output name is the scoreoutput of the row that would receive
// it; otherwise results would silently land in the wrong rows.
void check_alignment(PyObject* self, const ScoreRange (&ranges)[4]) {
    Ref names = list_of(getattr(self, outputData).get(), s_keys);
    const Py_ssize_t count = PyList_GET_SIZE(names.get());
    for (const ScoreRange& range : ranges) {
        const Py_ssize_t end = range.end < 0 ? count : std::min(range.end, count);
        if (range.begin >= end) continue;
        Ref rows = list_of(getattr(self, *range.table).get(), s_values);
        for (Py_ssize_t pos = range.begin; pos < end; ++pos) {
            const Py_ssize_t n = pos - range.begin;
            PyObject* name = PyList_GET_ITEM(names.get(), pos);
            if (n >= PyList_GET_SIZE(rows.get())) {
                PyErr_Format(PyExc_ValueError,
                             "outputScore: results are out of line with the rows: %s has no row %zd for the result "
                             "%R; nothing was written",
                             range.table->text(), n, name);
                throw PyErrorSet{};
            }
            Ref expected = getitem(PyList_GET_ITEM(rows.get(), n), scoreoutput);
            if (compare(name, expected.get(), Py_NE)) {
                PyErr_Format(PyExc_ValueError,
                             "outputScore: results are out of line with the rows: %s row %zd has scoreoutput %R but "
                             "would receive the result of %R; nothing was written",
                             range.table->text(), n, expected.get(), name);
                throw PyErrorSet{};
            }
        }
    }
}

// def outputScore(self)
Ref output_score(const Args& a) {
    PyObject* self = a[0];

    // time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(self.time))
    Ref strftime = getattr(global(a.globals, g_time).get(), s_strftime);
    Ref localtime = getattr(global(a.globals, g_time).get(), s_localtime);
    Ref broken = call(localtime.get(), {getattr(self, time_attr).get()});
    Ref stamp = literal_body(call(strftime.get(), {s_stamp_format.get(), broken.get()}).get());

    Ref ms = open_database(a.globals);

    const Py_ssize_t score = length(getattr(self, scorelist).get());
    const Py_ssize_t subsy = score + length(getattr(self, subsystemweightlist).get());
    const Py_ssize_t syste = subsy + length(getattr(self, systemweightlist).get());
    const ScoreRange ranges[4] = {
        {&scorelist, 0, score},
        {&subsystemweightlist, score, subsy},
        {&systemweightlist, subsy, syste},
        {&unitweightlist, syste, -1},
    };
    check_alignment(self, ranges);

    const Py_ssize_t conditions = length(getattr(self, conditionlist).get());
    for (Py_ssize_t n = 0; n < conditions; ++n) {
        Ref key = own(PyUnicode_FromFormat("%zd", n));
        Ref result = getitem(getattr(self, conditionMap).get(), key.get());
        send(ms.get(), conditionlist, n, result.get(), stamp.get());
    }

    for (const ScoreRange& range : ranges) {
        // list(self.outputData.values())[begin:end], taken anew for each table
        Ref values = list_of(getattr(self, outputData).get(), s_values);
        const Py_ssize_t count = PyList_GET_SIZE(values.get());
        const Py_ssize_t end = range.end < 0 ? count : std::min(range.end, count);
        Ref slice = own(PyList_GetSlice(values.get(), range.begin, std::max(end, range.begin)));
        for (Py_ssize_t n = 0; n < PyList_GET_SIZE(slice.get()); ++n)
            send(ms.get(), *range.table, n, PyList_GET_ITEM(slice.get(), n), stamp.get());
    }
    return none();
}

}  // namespace
}  // namespace torvex::engine

namespace torvex {
const FunctionDef engine_outputScore{"outputScore", "HealthyScoringSystem.outputScore", {"self"}, 1, true, nullptr,
                                     "(self)", engine::output_score};
}
