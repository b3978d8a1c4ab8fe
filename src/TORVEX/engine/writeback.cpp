// outputScore(): every condition result and score, with the acquisition time
// stamp, into its row of the five result tables; one committed UPDATE per row.
#include "engine/engine.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

namespace torvex::engine {
namespace {

const Interned s_strftime("strftime"), s_localtime("localtime"), s_stamp_format("%Y-%m-%d %H:%M:%S");
const Interned s_ExecNonQuery("ExecNonQuery"), s_keys("keys"), s_quote("'"), s_quote2("''");

// The four score tables receive the values of outputData by position: a
// table takes list(self.outputData.values())[cut].
struct ScoreRange {
    const Interned* table;
    Ref cut;  // slice(begin, end), the boundaries as len() and + gave them
};

// The positions [begin, end) that the cut takes of `count` values, as slicing a list takes them.
std::pair<Py_ssize_t, Py_ssize_t> positions(const ScoreRange& range, Py_ssize_t count) {
    Py_ssize_t begin, end, step;
    check(PySlice_Unpack(range.cut.get(), &begin, &end, &step));
    PySlice_AdjustIndices(count, &begin, &end, step);
    return {begin, std::max(begin, end)};
}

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
Ref result_body(const Globals& g, PyObject* result, const Interned& table, PyObject* n, bool before_any) {
    Ref body = literal_body(text_of(g, result).get());
    if (has_nul(body.get())) {
        PyErr_Format(PyExc_ValueError,
                     "outputScore: the result for %s row %S contains a NUL character, at which the driver would cut "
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

// The body for the i-th result of a table: the one prepared for it when the
// result is still the same object, else formed anew.
Ref body_for(const Globals& g, const std::vector<Prepared>& prepared, size_t i, PyObject* result,
             const Interned& table, PyObject* n) {
    if (i < prepared.size() && prepared[i].result.get() == result) return prepared[i].body;
    return result_body(g, result, table, n, false);
}

// `stamp` is already a literal body; one serves every row of the pass. The
// row number is written as an integer.
void send(PyObject* ms, const Interned& table, PyObject* n, PyObject* body, PyObject* stamp) {
    Ref number = PyLong_CheckExact(n) ? str_of(n) : own(PyNumber_ToBase(n, 10));
    Ref sql = own(PyUnicode_FromFormat("UPDATE [TORVEX].[dbo].[%s] SET [result] = N'%U', [time] = N'%U' WHERE [indice] = %U",
                                       table.text(), body, stamp, number.get()));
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
    for (const ScoreRange& range : ranges) {
        const auto [begin, end] = positions(range, PyList_GET_SIZE(names.get()));
        if (begin >= end) continue;
        Ref rows = list_of(getattr(self, *range.table).get(), values);
        for (Py_ssize_t pos = begin; pos < end; ++pos) {
            const Py_ssize_t n = pos - begin;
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

// The row numbers of the conditions, range(len(self.conditionlist)), taken
// one by one as the call needs them; those taken before the first statement
// are used again by the statements.
class ConditionRows {
public:
    ConditionRows(const Globals& g, PyObject* self) {
        Builtin range(g, builtin::range), len(g, builtin::len);
        Ref table = getattr(self, conditionlist);
        if (range.real() && len.real()) {
            count_ = length(table.get());
            return;
        }
        Ref n = len_of(len, table.get());
        iter_ = own(PyObject_GetIter(range({n.get()}).get()));
    }

    // The i-th row number, or a null Ref after the last.
    Ref at(size_t i) {
        if (!iter_) return static_cast<Py_ssize_t>(i) < count_ ? integer(static_cast<Py_ssize_t>(i)) : Ref();
        while (taken_.size() <= i && !done_) {
            Ref next = Ref::steal(PyIter_Next(iter_.get()));
            if (!next) {
                if (PyErr_Occurred()) throw PyErrorSet{};
                done_ = true;
                break;
            }
            taken_.push_back(next);
        }
        return i < taken_.size() ? taken_[i] : Ref();
    }

private:
    Py_ssize_t count_ = 0;
    Ref iter_;
    std::vector<Ref> taken_;
    bool done_ = false;
};

// self.conditionMap[str(n)], or a null Ref when the key is missing (KeyError).
Ref condition_result(const Globals& g, PyObject* self, PyObject* n) {
    Ref map = getattr(self, conditionMap);
    Ref key = text_of(g, n);
    if (PyDict_CheckExact(map.get())) {
        PyObject* v = PyDict_GetItemWithError(map.get(), key.get());
        if (!v && PyErr_Occurred()) throw PyErrorSet{};
        return Ref::borrow(v);
    }
    PyObject* v = PyObject_GetItem(map.get(), key.get());
    if (!v && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
    else if (!v) throw PyErrorSet{};
    return Ref::steal(v);
}

// Every result text the call will write, formed and checked before the first
// statement, so that a text the driver cannot carry stops the call with
// nothing written. The conditions are formed up to the first missing result,
// where the call itself will stop (and then no score is written).
void prepare(const Globals& g, PyObject* self, ConditionRows& conditions, const ScoreRange (&ranges)[4],
             std::vector<Prepared>& cond_texts, std::vector<Prepared> (&score_texts)[4]) {
    for (size_t i = 0;; ++i) {
        Ref n = conditions.at(i);
        if (!n) break;
        Ref result = condition_result(g, self, n.get());
        if (!result) return;
        Ref body = result_body(g, result.get(), conditionlist, n.get(), true);
        cond_texts.push_back({result, body});
    }
    Ref all = list_of(getattr(self, outputData).get(), values);
    for (size_t r = 0; r < std::size(ranges); ++r) {
        const auto [begin, end] = positions(ranges[r], PyList_GET_SIZE(all.get()));
        for (Py_ssize_t pos = begin; pos < end; ++pos) {
            Ref result = list_item(all.get(), pos);
            Ref body = result_body(g, result.get(), *ranges[r].table, integer(pos - begin).get(), true);
            score_texts[r].push_back({result, body});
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

    // score = len(self.scorelist); subsy = score + len(...); syste = subsy + len(...)
    auto size_of = [&](const Interned& table) {
        Builtin len(g, builtin::len);
        return len_of(len, getattr(self, table).get());
    };
    Ref score = size_of(scorelist);
    Ref subsy = own(PyNumber_Add(score.get(), size_of(subsystemweightlist).get()));
    Ref syste = own(PyNumber_Add(subsy.get(), size_of(systemweightlist).get()));
    Ref zero = integer(0);
    const ScoreRange ranges[4] = {
        {&scorelist, own(PySlice_New(zero.get(), score.get(), nullptr))},
        {&subsystemweightlist, own(PySlice_New(score.get(), subsy.get(), nullptr))},
        {&systemweightlist, own(PySlice_New(subsy.get(), syste.get(), nullptr))},
        {&unitweightlist, own(PySlice_New(syste.get(), nullptr, nullptr))},
    };
    check_alignment(self, ranges);

    ConditionRows conditions(g, self);
    std::vector<Prepared> cond_texts, score_texts[4];
    prepare(g, self, conditions, ranges, cond_texts, score_texts);

    for (size_t i = 0;; ++i) {
        Ref n = conditions.at(i);
        if (!n) break;
        Ref map = getattr(self, conditionMap);
        Ref result = getitem(map.get(), text_of(g, n.get()).get());
        Ref body = body_for(g, cond_texts, i, result.get(), conditionlist, n.get());
        send(ms.get(), conditionlist, n.get(), body.get(), stamp.get());
    }

    for (size_t r = 0; r < std::size(ranges); ++r) {
        // list(self.outputData.values())[begin:end], taken anew for each table
        Builtin list(g, builtin::list);
        Ref view = call_method(getattr(self, outputData).get(), values);
        Ref all = list.real() ? own(PySequence_List(view.get())) : list({view.get()});
        Ref part = own(PyObject_GetItem(all.get(), ranges[r].cut.get()));
        Py_ssize_t n = 0;
        for_each(part.get(), [&](PyObject* result) {
            Ref number = integer(n);
            Ref body = body_for(g, score_texts[r], static_cast<size_t>(n), result, *ranges[r].table, number.get());
            send(ms.get(), *ranges[r].table, number.get(), body.get(), stamp.get());
            ++n;
        });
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
