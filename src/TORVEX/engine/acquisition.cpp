// getInputDate(): the current value of every configured point into inputData,
// then the acquisition time stamp.
#include "engine/engine.hpp"

namespace torvex::engine {
namespace {

const Interned s_get_now_data("get_now_data");

// def getInputDate(self)
Ref get_input_date(const Globals& g, PyObject* self) {
    Ref rows = call_method(getattr(self, pointconfigs).get(), values);
    for_each(rows.get(), [&](PyObject* row) {
        // self.inputData[row["pointname"]] = get_now_data(row["pointname"])
        Ref fetch = global(g, s_get_now_data);
        Ref value = call(fetch.get(), {getitem(row, pointname).get()});
        Ref input = getattr(self, inputData);
        setitem(input.get(), getitem(row, pointname).get(), value.get());
    });
    Ref time_module = global(g, time);
    setattr(self, time, call_method(time_module.get(), time).get());
    return none();
}

}  // namespace
}  // namespace torvex::engine

namespace torvex {
const FunctionDef engine_getInputDate = define({
    .qualname = "HealthyScoringSystem.getInputDate",
    .params = {"self"},
    .body = body<engine::get_input_date>,
});
}
