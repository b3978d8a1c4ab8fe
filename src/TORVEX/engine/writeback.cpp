// outputScore(): every condition result and score, with the acquisition time
// stamp, into its row of the five result tables; one committed UPDATE per row.
#include "engine/engine.hpp"

#include <algorithm>
#include <vector>

namespace torvex::engine {
namespace {

const Interned s_strftime("strftime"), s_localtime("localtime"), s_stamp_format("%Y-%m-%d %H:%M:%S");
const Interned s_ExecNonQuery("ExecNonQuery"), s_keys("keys"), s_quote("'"), s_quote2("''");

// The four score tables receive the values of outputData by position.
struct ScoreRange {
    const Interned* table;
    Py_ssize_t begin, end;  // end < 0: to the last value
};

// A piece of the statement must be a str: anything else is refused the way
// joining it to the statement text would refuse it.
void require_str(PyObject* piece) {
    if (PyUnicode_Check(piece)) return;
    PyErr_Format(PyExc_TypeError, "can only concatenate str (not \"%.200s\") to str", Py_TYPE(piece)->tp_name);
    throw PyErrorSet{};
}

// The driver hands the statement on as a C string, which a NUL would cut short.
bool has_nul(PyObject* s) {
    const Py_ssize_t at = PyUnicode_FindChar(s, 0, 0, PyUnicode_GET_LENGTH(s), 1);
    if (at == -2) throw PyErrorSet{};
    return at >= 0;
}

// The text between the quotes of a string literal: every ' doubled.
Ref literal_body(PyObject* s) {
    Ref body = call_method(s, replace, {s_quote.get(), s_quote2.get()});
    require_str(body.get());
    return body;
}

// The literal body of a result's text, str(result), checked for NUL.
Ref result_body(PyObject* result, const Interned& table, Py_ssize_t n, bool before_any) {
    Ref body = literal_body(str_of(result).get());
    if (has_nul(body.get())) {
        PyErr_Format(PyExc_ValueError,
                     "outputScore: the result for %s row %zd contains a NUL character, at which the driver would cut "
                     "the statement short%s",
                     table.text(), n, before_any ? "; nothing was written" : "");
        throw PyErrorSet{};
    }
    return body;
}

// A result and the literal body formed for it before the first statement.
struct Prepared {
    Ref result, body;
};

// The body for `result`: the one prepared for this position when the result
// is still the same object, else formed anew.
Ref body_for(const std::vector<Prepared>& prepared, size_t pos, PyObject* result, const Interned& table,
             Py_ssize_t n) {
    if (pos < prepared.size() && prepared[pos].result.get() == result) return prepared[pos].body;
    return result_body(result, table, n, false);
}

// `stamp` is already a literal body; one serves every row of the pass.
void send(PyObject* ms, const Interned& table, Py_ssize_t n, PyObject* body, PyObject* stamp) {
    Ref sql = own(PyUnicode_FromFormat("UPDATE [TORVEX].[dbo].[%s] SET [result] = N'%U', [time] = N'%U' WHERE [indice] = %zd",
                                       table.text(), body, stamp, n));
    call_method(ms, s_ExecNonQuery, {sql.get()});
}

Ref list_of(PyObject* mapping, const Interned& view) {
    return own(PySequence_List(call_method(mapping, view).get()));
}

// The part of a range that lies within `count` values.
Py_ssize_t end_within(const ScoreRange& range, Py_ssize_t count) {
    return range.end < 0 ? count : std::min(range.end, count);
}

// Scores are handed to rows by position. Before anything is written, make sure
// each position's output name is the scoreoutput of the row that would receive
// it; otherwise results would silently land in the wrong rows.
void check_alignment(PyObject* self, const ScoreRange (&ranges)[4]) {
    Ref names = list_of(getattr(self, outputData).get(), s_keys);
    const Py_ssize_t count = PyList_GET_SIZE(names.get());
    for (const ScoreRange& range : ranges) {
        const Py_ssize_t end = end_within(range, count);
        if (range.begin >= end) continue;
        Ref rows = list_of(getattr(self, *range.table).get(), values);
        for (Py_ssize_t pos = range.begin; pos < end; ++pos) {
            const Py_ssize_t n = pos - range.begin;
            Ref name = list_item(names.get(), pos);
            if (n >= PyList_GET_SIZE(rows.get())) {
                PyErr_Format(PyExc_ValueError,
                             "outputScore: results are out of line with the rows: %s has no row %zd for the result "
                             "%R; nothing was written",
                             range.table->text(), n, name.get());
                throw PyErrorSet{};
            }
            Ref expected = getitem(list_item(rows.get(), n).get(), scoreoutput);
            if (compare(name.get(), expected.get(), Py_NE)) {
                PyErr_Format(PyExc_ValueError,
                             "outputScore: results are out of line with the rows: %s row %zd has scoreoutput %R but "
                             "would receive the result of %R; nothing was written",
                             range.table->text(), n, expected.get(), name.get());
                throw PyErrorSet{};
            }
        }
    }
}

// conditionMap[key], or a null Ref when the key is missing (KeyError).
Ref condition_result(PyObject* self, PyObject* key) {
    Ref map = getattr(self, conditionMap);
    if (PyDict_CheckExact(map.get())) {
        PyObject* v = PyDict_GetItemWithError(map.get(), key);
        if (!v && PyErr_Occurred()) throw PyErrorSet{};
        return Ref::borrow(v);
    }
    PyObject* v = PyObject_GetItem(map.get(), key);
    if (!v && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
    else if (!v) throw PyErrorSet{};
    return Ref::steal(v);
}

Ref condition_key(Py_ssize_t n) { return own(PyUnicode_FromFormat("%zd", n)); }

// Every result text the call will write, formed and checked before the first
// statement, so that a text the driver cannot carry stops the call with
// nothing written. The conditions are formed up to the first missing result,
// where the call itself will stop (and then no score is written).
void prepare(PyObject* self, Py_ssize_t conditions, const ScoreRange (&ranges)[4], std::vector<Prepared>& cond_texts,
             std::vector<Prepared>& score_texts) {
    for (Py_ssize_t n = 0; n < conditions; ++n) {
        Ref result = condition_result(self, condition_key(n).get());
        if (!result) return;
        Ref body = result_body(result.get(), conditionlist, n, true);
        cond_texts.push_back({result, body});
    }
    Ref all = list_of(getattr(self, outputData).get(), values);
    for (const ScoreRange& range : ranges) {
        const Py_ssize_t end = end_within(range, PyList_GET_SIZE(all.get()));
        for (Py_ssize_t pos = range.begin; pos < end; ++pos) {
            Ref result = list_item(all.get(), pos);
            Ref body = result_body(result.get(), *range.table, pos - range.begin, true);
            score_texts.push_back({result, body});
        }
    }
}

// def outputScore(self)
Ref output_score(const Globals& g, PyObject* self) {
    // time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(self.time))
    Ref strftime = getattr(global(g, time).get(), s_strftime);
    Ref localtime = getattr(global(g, time).get(), s_localtime);
    Ref broken = call(localtime.get(), {getattr(self, time).get()});
    Ref stamp = literal_body(call(strftime.get(), {s_stamp_format.get(), broken.get()}).get());
    if (has_nul(stamp.get())) {
        PyErr_Format(PyExc_ValueError,
                     "outputScore: the time stamp %R contains a NUL character, at which the driver would cut the "
                     "statement short; nothing was written",
                     stamp.get());
        throw PyErrorSet{};
    }

    Ref ms = open_database(g);

    const Py_ssize_t score = length(getattr(self, scorelist).get());
    const Py_ssize_t subsy = add_sizes(score, length(getattr(self, subsystemweightlist).get()));
    const Py_ssize_t syste = add_sizes(subsy, length(getattr(self, systemweightlist).get()));
    const ScoreRange ranges[4] = {
        {&scorelist, 0, score},
        {&subsystemweightlist, score, subsy},
        {&systemweightlist, subsy, syste},
        {&unitweightlist, syste, -1},
    };
    check_alignment(self, ranges);

    const Py_ssize_t conditions = length(getattr(self, conditionlist).get());
    std::vector<Prepared> cond_texts, score_texts;
    prepare(self, conditions, ranges, cond_texts, score_texts);

    for (Py_ssize_t n = 0; n < conditions; ++n) {
        Ref key = condition_key(n);
        Ref result = getitem(getattr(self, conditionMap).get(), key.get());
        Ref body = body_for(cond_texts, static_cast<size_t>(n), result.get(), conditionlist, n);
        send(ms.get(), conditionlist, n, body.get(), stamp.get());
    }

    for (const ScoreRange& range : ranges) {
        // list(self.outputData.values())[begin:end], taken anew for each table
        Ref all = list_of(getattr(self, outputData).get(), values);
        const Py_ssize_t end = end_within(range, PyList_GET_SIZE(all.get()));
        Ref slice = own(PyList_GetSlice(all.get(), range.begin, std::max(end, range.begin)));
        for (Py_ssize_t n = 0; n < PyList_GET_SIZE(slice.get()); ++n) {
            Ref result = list_item(slice.get(), n);
            Ref body = body_for(score_texts, static_cast<size_t>(range.begin + n), result.get(), *range.table, n);
            send(ms.get(), *range.table, n, body.get(), stamp.get());
        }
    }
    return none();
}

}  // namespace
}  // namespace torvex::engine

namespace torvex {
const FunctionDef engine_outputScore = define({
    .qualname = "HealthyScoringSystem.outputScore",
    .params = {"self"},
    .body = body<engine::output_score>,
});
}
