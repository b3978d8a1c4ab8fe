// The module's built-in driver: one complete scoring pass and three sample
// lookups, run when the module is loaded as the main program.
#include "module/registry.hpp"
#include "support/names.hpp"

namespace torvex {
namespace {

using namespace names;

const Interned s_HSS("HSS"), s_engine_class("HealthyScoringSystem"), s_print("print"), s_one("1");
const Interned s_getInputDate("getInputDate"), s_Scoring("Scoring"), s_Conditioning("Conditioning");
const Interned s_weightedSumScoring("weightedSumScoring"), s_outputScore("outputScore"), s_getScore("getScore");

// HSS.<method>(*args), with HSS read anew from the module globals.
Ref on_engine(const Globals& g, const Interned& method, std::initializer_list<PyObject*> args = {}) {
    return call_method(global(g, s_HSS).get(), method, args);
}

void print_lookup(const Globals& g, Keywords kw) {
    Ref get_score = getattr(global(g, s_HSS).get(), s_getScore);
    Ref value = call_keywords(get_score.get(), kw);
    call(global(g, s_print).get(), {value.get()});
}

}  // namespace

void run_script(const Globals& g) {
    Ref engine = call(global(g, s_engine_class).get());
    check(PyDict_SetItem(g.dict, s_HSS.get(), engine.get()));
    engine = Ref();

    on_engine(g, s_getInputDate);
    on_engine(g, s_Scoring);
    on_engine(g, s_Conditioning);
    on_engine(g, s_weightedSumScoring, {subsystem.get()});
    on_engine(g, s_weightedSumScoring, {system.get()});
    on_engine(g, s_weightedSumScoring, {unit.get()});
    on_engine(g, s_outputScore);

    PyObject* one = s_one.get();
    print_lookup(g, {{&unit, one}, {&type, one}});
    print_lookup(g, {{&unit, one}, {&system, one}, {&type, one}});
    print_lookup(g, {{&unit, one}, {&system, one}, {&subsystem, one}, {&type, one}});
}

}  // namespace torvex
