// weightedSumScoring(level): each weight row's score as the weighted mean of
// its children's scores, in double precision, into outputData.
#include "engine/engine.hpp"

#include <vector>

namespace torvex::engine {
namespace {

const Interned s_subsystem("subsystem"), s_system("system"), s_unit("unit");
const Interned s_subsystemlist("subsystemlist"), s_systemlist("systemlist"), s_weightlist("weightlist");
const Interned s_float64("float64");

// {"subsystem": [self.subsystemweightlist, self.scorelist, "scorelist"], ...}[level]
Ref level_entry(PyObject* self, PyObject* level) {
    const Interned* layout[3][4] = {
        {&s_subsystem, &subsystemweightlist, &scorelist, &scorelist},
        {&s_system, &systemweightlist, &subsystemweightlist, &s_subsystemlist},
        {&s_unit, &unitweightlist, &systemweightlist, &s_systemlist},
    };
    Ref levels = own(PyDict_New());
    for (const auto& row : layout) {
        Ref current = getattr(self, *row[1]);
        Ref next = getattr(self, *row[2]);
        Ref entry = own(PyTuple_Pack(3, current.get(), next.get(), row[3]->get()));
        check(PyDict_SetItem(levels.get(), row[0]->get(), entry.get()));
    }
    return getitem(levels.get(), level);
}

// def weightedSumScoring(self, level)
Ref weighted_sum_scoring(const Args& a) {
    PyObject* self = a[0];
    Ref entry = level_entry(self, a[1]);
    PyObject* current = PyTuple_GET_ITEM(entry.get(), 0);
    PyObject* next = PyTuple_GET_ITEM(entry.get(), 1);
    PyObject* children_column = PyTuple_GET_ITEM(entry.get(), 2);
    Ref float64 = getattr(global(a.globals, g_np).get(), s_float64);
    Ref to_float = global(a.globals, g_float);
    const bool builtin_float = to_float.get() == reinterpret_cast<PyObject*>(&PyFloat_Type);

    std::vector<Ref> scores;
    std::vector<double> weights;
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
            // float(piece); for the builtin and an exact str, what float() itself calls
            Ref w = builtin_float && PyUnicode_CheckExact(piece) ? own(PyFloat_FromString(piece))
                                                                 : call(to_float.get(), {piece});
            const double d = PyFloat_AsDouble(w.get());
            if (d == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
            weights.push_back(d);
        });
        if (weights.size() != scores.size()) {
            PyErr_Format(PyExc_ValueError, "cannot reshape array of size %zd into shape (%zd,1)",
                         static_cast<Py_ssize_t>(weights.size()), static_cast<Py_ssize_t>(scores.size()));
            throw PyErrorSet{};
        }

        // sum(s * w) / sum(w); a zero total gives inf or nan, silently.
        double weighted = 0.0, total = 0.0;
        for (size_t i = 0; i < scores.size(); ++i) {
            const double s = PyFloat_AsDouble(scores[i].get());
            if (s == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
            weighted += s * weights[i];
        }
        for (double w : weights) total += w;
        Ref value = own(PyFloat_FromDouble(weighted / total));
        Ref score = call(float64.get(), {value.get()});

        Ref output = getattr(self, outputData);
        setitem(output.get(), getitem(row, scoreoutput).get(), score.get());
    });
    return none();
}

}  // namespace
}  // namespace torvex::engine

namespace torvex {
const FunctionDef engine_weightedSumScoring{"weightedSumScoring",
                                            "HealthyScoringSystem.weightedSumScoring",
                                            {"self", "level"},
                                            2,
                                            false,
                                            nullptr,
                                            "(self, level)",
                                            engine::weighted_sum_scoring};
}
