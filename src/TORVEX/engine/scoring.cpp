// Scoring(): every item's score from its points' values, by a built-in
// formula or a JavaScript formula, into outputData.
#include "engine/engine.hpp"

namespace torvex::engine {
namespace {

// Scores each row of scorelist and stores the result in outputData under the row's scoreoutput
// name. The formula column picks one of three numpy expressions by its code, and other text is
// evaluated as JavaScript. Point values come from inputData, so acquisition must have filled it
// first; weightedSumScoring later reads the scores by the same names.
const Interned s_firstpoint("firstpoint"), s_secondpoint("secondpoint"), s_formula("formula");
const Interned s_code0("0"), s_code1("1"), s_code2("2"), s_x1("x1"), s_x2("x2");
const Interned s_clip("clip"), s_tanh("tanh");

// np.<name>, looked up where the expression names it: before its arguments are computed.
Ref numpy_function(const Globals& g, const Interned& name) { return getattr(global(g, np).get(), name); }

// clip(v, 0, 1)
Ref clip01(PyObject* clip, PyObject* v) {
    Ref lo = integer(0), hi = integer(1);
    return call(clip, {v, lo.get(), hi.get()});
}

// The score of one item.
Ref score_of(const Globals& g, PyObject* self, PyObject* item) {
    Ref x1 = point_value(self, getitem(item, s_firstpoint).get());
    Ref formula = getitem(item, s_formula);
    // Deferred, so that a tanh item is scored without its second point being looked up.
    auto x2 = [&] { return point_value(self, getitem(item, s_secondpoint).get()); };

    // The codes are strings: an integer 0 does not equal "0" and would pass on to the later cases.
    // Here 5 and 4.5 give 0.5, while 3 and 5 give -2, clipped to 0.
    if (compare(formula.get(), s_code0.get(), Py_EQ)) {
        // np.clip(x1 - x2, 0, 1)
        Ref second = x2();
        Ref clip = numpy_function(g, s_clip);
        return clip01(clip.get(), own(PyNumber_Subtract(x1.get(), second.get())).get());
    }
    if (compare(formula.get(), s_code1.get(), Py_EQ)) {
        // np.clip(abs(x1 - x2), 0, 1)
        Ref second = x2();
        Ref clip = numpy_function(g, s_clip);
        Builtin absolute(g, builtin::abs);
        Ref diff = own(PyNumber_Subtract(x1.get(), second.get()));
        // With abs, 4.5 and 5 score 0.5, where code "0" would give 0.
        Ref magnitude = absolute.real() ? own(PyNumber_Absolute(diff.get())) : absolute({diff.get()});
        return clip01(clip.get(), magnitude.get());
    }
    if (compare(formula.get(), s_code2.get(), Py_EQ)) {
        // np.tanh(x1)
        return call(numpy_function(g, s_tanh).get(), {x1.get()});
    }
    // execjs.eval(formula.replace("x1", text(x1)).replace("x2", text(x2)))
    Ref second = x2();
    Ref evaluate = javascript_evaluator(g);
    Ref js = replace_in(formula.get(), [&] { return std::pair(Ref::borrow(s_x1.get()), formula_text(g, x1.get())); });
    // Works on the text that already holds x1's value: "x1-x2" with 3 and -2 becomes "3-x2", then
    // "3-(-2)".
    js = replace_in(js.get(), [&] { return std::pair(Ref::borrow(s_x2.get()), formula_text(g, second.get())); });
    return call(evaluate.get(), {js.get()});
}

// def Scoring(self)
Ref scoring(const Globals& g, PyObject* self) {
    for_each_item(getattr(self, scorelist).get(), [&](PyObject*, PyObject* item) {
        Ref score = score_of(g, self, item);
        Ref output = getattr(self, outputData);
        // Written item by item, so an error leaves the earlier scores in place, and a repeated
        // scoreoutput keeps the last score.
        setitem(output.get(), getitem(item, scoreoutput).get(), score.get());
    });
    return none();
}

}  // namespace
}  // namespace torvex::engine

namespace torvex {
const FunctionDef engine_Scoring = define({
    .qualname = "HealthyScoringSystem.Scoring",
    .params = {"self"},
    .body = body<engine::scoring>,
});
}
