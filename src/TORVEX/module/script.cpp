// The module's built-in driver: one complete scoring pass and three sample
// lookups, run when the module is loaded as the main program.
#include "module/registry.hpp"

namespace torvex {
namespace {

const Interned s_HSS("HSS"), s_engine_class("HealthyScoringSystem"), s_print("print"), s_one("1");
const Interned s_getInputDate("getInputDate"), s_Scoring("Scoring"), s_Conditioning("Conditioning");
const Interned s_weightedSumScoring("weightedSumScoring"), s_outputScore("outputScore"), s_getScore("getScore");
const Interned s_subsystem("subsystem"), s_system("system"), s_unit("unit"), s_type("type");

// HSS.<method>(*args), with HSS read anew from the module globals.
Ref on_engine(PyObject* g, const Interned& method, std::initializer_list<PyObject*> args = {}) {
    return call_method(global(g, s_HSS).get(), method, args);
}

void print_lookup(PyObject* g, Keywords kw) {
    Ref get_score = getattr(global(g, s_HSS).get(), s_getScore);
    Ref value = call_keywords(get_score.get(), kw);
    call(global(g, s_print).get(), {value.get()});
}

}  // namespace

void run_script(PyObject* g) {
    Ref engine = call(global(g, s_engine_class).get());
    check(PyDict_SetItem(g, s_HSS.get(), engine.get()));
    engine = Ref();

    on_engine(g, s_getInputDate);
    on_engine(g, s_Scoring);
    on_engine(g, s_Conditioning);
    on_engine(g, s_weightedSumScoring, {s_subsystem.get()});
    on_engine(g, s_weightedSumScoring, {s_system.get()});
    on_engine(g, s_weightedSumScoring, {s_unit.get()});
    on_engine(g, s_outputScore);

    PyObject* one = s_one.get();
    print_lookup(g, {{&s_unit, one}, {&s_type, one}});
    print_lookup(g, {{&s_unit, one}, {&s_system, one}, {&s_type, one}});
    print_lookup(g, {{&s_unit, one}, {&s_system, one}, {&s_subsystem, one}, {&s_type, one}});
}

}  // namespace torvex
