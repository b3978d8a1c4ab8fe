// getInputDate(): the current value of every configured point into inputData,
// then the acquisition time stamp.
#include "engine/engine.hpp"

namespace torvex::engine {
namespace {

const Interned s_get_now_data("get_now_data"), s_values("values");

// def getInputDate(self)
Ref get_input_date(const Args& a) {
    PyObject* self = a[0];
    Ref rows = call_method(getattr(self, pointconfigs).get(), s_values);
    for_each(rows.get(), [&](PyObject* row) {
        // self.inputData[row["pointname"]] = get_now_data(row["pointname"])
        Ref fetch = global(a.globals, s_get_now_data);
        Ref value = call(fetch.get(), {getitem(row, pointname).get()});
        Ref input = getattr(self, inputData);
        setitem(input.get(), getitem(row, pointname).get(), value.get());
    });
    Ref time_module = global(a.globals, g_time);
    setattr(self, time_attr, call_method(time_module.get(), time_attr).get());
    return none();
}

}  // namespace
}  // namespace torvex::engine

namespace torvex {
const FunctionDef engine_getInputDate{"getInputDate", "HealthyScoringSystem.getInputDate", {"self"}, 1, true,
                                      nullptr, "(self)", engine::get_input_date};
}
