// weightedSumScoring(level): each weight row's score as the weighted mean of
// its children's scores, in double precision, into outputData.
#include "engine/engine.hpp"

#include <vector>

namespace torvex::engine {
namespace {

const Interned s_subsystemlist("subsystemlist"), s_systemlist("systemlist"), s_weightlist("weightlist");
const Interned s_float64("float64");

// {"subsystem": [self.subsystemweightlist, self.scorelist, "scorelist"], ...}[level]
Ref level_entry(PyObject* self, PyObject* level) {
    const Interned* layout[3][4] = {
        {&subsystem, &subsystemweightlist, &scorelist, &scorelist},
        {&system, &systemweightlist, &subsystemweightlist, &s_subsystemlist},
        {&unit, &unitweightlist, &systemweightlist, &s_systemlist},
    };
    Ref levels = own(PyDict_New());
    for (const auto& row : layout) {
        Ref current = getattr(self, *row[1]);
        Ref next = getattr(self, *row[2]);
        Ref entry = own(PyList_New(0));
        for (PyObject* v : {current.get(), next.get(), row[3]->get()}) check(PyList_Append(entry.get(), v));
        check(PyDict_SetItem(levels.get(), row[0]->get(), entry.get()));
    }
    return getitem(levels.get(), level);
}

// A child score is a number the arithmetic can take as a double as it stands:
// a float (numpy's float64 included) or an int (bool included).
bool plain_number(PyObject* v) { return PyFloat_Check(v) || PyLong_Check(v); }

double as_double(PyObject* v) {
    const double d = PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
    return d;
}

// One weight row's score: sum(s * w) / sum(w), in double precision; a zero
// total gives inf or nan, silently.
double weighted_mean(const std::vector<Ref>& scores, const std::vector<Ref>& weights) {
    double weighted = 0.0, total = 0.0;
    for (size_t i = 0; i < scores.size(); ++i) {
        PyObject* s = scores[i].get();
        PyObject* w = weights[i].get();
        if (plain_number(s) && PyFloat_Check(w)) {
            weighted += as_double(s) * PyFloat_AS_DOUBLE(w);
        } else {
            // Anything else goes through the product, which raises what `s * w` raises.
            Ref product = own(PyNumber_Multiply(s, w));
            weighted += as_double(product.get());
        }
    }
    for (const Ref& w : weights) total += as_double(w.get());
    return weighted / total;
}

// def weightedSumScoring(self, level)
Ref weighted_sum_scoring(const Globals& g, PyObject* self, PyObject* level) {
    // currentlevellist, nextlevellist, nextlevelliststr = switch[level]
    Ref entry[3];
    unpack(level_entry(self, level).get(), entry, 3);
    PyObject* current = entry[0].get();
    PyObject* next = entry[1].get();
    PyObject* children_column = entry[2].get();

    std::vector<Ref> scores, weights;
    for_each_item(current, [&](PyObject*, PyObject* row) {
        // scores = [self.outputData[next[i]["scoreoutput"]] for i in row[children].split(",")]
        scores.clear();
        Ref children = split_commas(getitem(row, children_column).get());
        for_each(children.get(), [&](PyObject* index) {
            Ref output = getattr(self, outputData);
            Ref child = getitem(next, index);
            scores.push_back(getitem(output.get(), getitem(child.get(), scoreoutput).get()));
        });

        // weights = [float(w) for w in row["weightlist"].split(",")]
        weights.clear();
        Ref pieces = split_commas(getitem(row, s_weightlist).get());
        for_each(pieces.get(), [&](PyObject* piece) {
            Builtin to_float(g, builtin::float_);
            // float(piece); for the builtin and an exact str, what float() itself calls
            const bool direct = to_float.real() && PyUnicode_CheckExact(piece);
            weights.push_back(direct ? own(PyFloat_FromString(piece)) : to_float({piece}));
        });

        // np.array(scores).reshape(1, n), np.array(weights).reshape(n, 1): np is
        // first needed here, and the shapes must agree
        global(g, np);
        if (weights.size() != scores.size()) {
            PyErr_Format(PyExc_ValueError, "cannot reshape array of size %zd into shape (%zd,1)",
                         static_cast<Py_ssize_t>(weights.size()), static_cast<Py_ssize_t>(scores.size()));
            throw PyErrorSet{};
        }
        const double mean = weighted_mean(scores, weights);
        // np.dot(...)[0, 0] / np.sum(weights): a numpy float64
        Ref value = own(PyFloat_FromDouble(mean));
        Ref score = call(getattr(global(g, np).get(), s_float64).get(), {value.get()});

        Ref output = getattr(self, outputData);
        setitem(output.get(), getitem(row, scoreoutput).get(), score.get());
    });
    return none();
}

}  // namespace
}  // namespace torvex::engine

namespace torvex {
const FunctionDef engine_weightedSumScoring = define({
    .qualname = "HealthyScoringSystem.weightedSumScoring",
    .params = {"self", "level"},
    .body = body<engine::weighted_sum_scoring>,
});
}
