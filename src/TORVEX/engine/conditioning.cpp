// Conditioning(): every condition's JavaScript expression, with the current
// point values written in, evaluated into conditionMap.
#include "engine/engine.hpp"

namespace torvex::engine {
namespace {

const Interned s_inputlist("inputlist"), s_code("code"), s_x("x");

// "x" + str(k)
Ref placeholder(const Globals& g, PyObject* k) { return own(PyNumber_Add(s_x.get(), text_of(g, k).get())); }
Ref placeholder(const Globals& g, Py_ssize_t k) {
    Builtin str(g, builtin::str);
    if (str.real()) return own(PyUnicode_FromFormat("x%zd", k));
    return own(PyNumber_Add(s_x.get(), str({integer(k).get()}).get()));
}

// def Conditioning(self)
Ref conditioning(const Globals& g, PyObject* self) {
    for_each_item(getattr(self, conditionlist).get(), [&](PyObject* key, PyObject* row) {
        Ref entries = split_commas(getitem(row, s_inputlist).get());
        Ref formula = getitem(row, s_code);

        // value = self.inputData[self.pointconfigs[inputlist[k - 1]]["pointname"]]
        // formula = formula.replace("x" + str(k), str(value))
        auto substitute = [&](PyObject* index, auto k) {
            Ref value = point_value(self, getitem(entries.get(), index).get());
            formula = replace_in(formula.get(), [&] {
                Ref text = placeholder(g, k);
                return std::pair(text, formula_text(g, value.get()));
            });
        };

        // n = len(inputlist); for i in range(n): k = n - i
        // From xn down to x1, so that x1 cannot swallow the start of x10, x11, ...
        Builtin len(g, builtin::len);
        const Py_ssize_t count = len.real() ? length(entries.get()) : 0;
        Ref n = len.real() ? Ref() : len({entries.get()});
        Builtin range(g, builtin::range);
        if (len.real() && range.real()) {
            for (Py_ssize_t k = count; k >= 1; --k) substitute(integer(k - 1).get(), k);
        } else {
            if (!n) n = integer(count);
            Ref one = integer(1);
            for_each(range({n.get()}).get(), [&](PyObject* i) {
                Ref k = own(PyNumber_Subtract(n.get(), i));
                substitute(own(PyNumber_Subtract(k.get(), one.get())).get(), k.get());
            });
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
