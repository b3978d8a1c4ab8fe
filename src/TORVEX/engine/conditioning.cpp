// Conditioning(): every condition's JavaScript expression, with the current
// point values written in, evaluated into conditionMap.
#include "engine/engine.hpp"

namespace torvex::engine {
namespace {

const Interned s_inputlist("inputlist"), s_code("code");

// def Conditioning(self)
Ref conditioning(const Globals& g, PyObject* self) {
    for_each_item(getattr(self, conditionlist).get(), [&](PyObject* key, PyObject* row) {
        Ref entries = split_commas(getitem(row, s_inputlist).get());
        Ref formula = getitem(row, s_code);
        const Py_ssize_t n = length(entries.get());
        // From xn down to x1, so that x1 cannot swallow the start of x10, x11, ...
        for (Py_ssize_t k = n; k >= 1; --k) {
            Ref entry = getitem(entries.get(), integer(k - 1).get());
            Ref value = point_value(self, entry.get());
            Ref placeholder = own(PyUnicode_FromFormat("x%zd", k));
            formula = call_method(formula.get(), replace, {placeholder.get(), formula_text(value.get()).get()});
        }
        Ref result = eval_javascript(g, formula.get());
        setitem(getattr(self, conditionMap).get(), key, result.get());
    });
    return none();
}

}  // namespace
}  // namespace torvex::engine

namespace torvex {
const FunctionDef engine_Conditioning = define({
    .qualname = "HealthyScoringSystem.Conditioning",
    .params = {"self"},
    .body = body<engine::conditioning>,
});
}
