// Names and helpers shared by the steps of a scoring pass.
#pragma once

#include "module/registry.hpp"

namespace torvex::engine {

// Engine attributes
inline const Interned conditionlist("conditionlist"), pointconfigs("pointconfigs"), scorelist("scorelist");
inline const Interned subsystemweightlist("subsystemweightlist"), systemweightlist("systemweightlist");
inline const Interned unitweightlist("unitweightlist");
inline const Interned inputData("inputData"), conditionMap("conditionMap"), outputData("outputData");
inline const Interned time_attr("time");

// Columns
inline const Interned pointname("pointname"), scoreoutput("scoreoutput");

// Module globals
inline const Interned g_time("time"), g_MSSQL("MSSQL"), g_np("np"), g_execjs("execjs"), g_float("float");

// self.inputData[self.pointconfigs[key]["pointname"]]: the current value of a point.
inline Ref point_value(PyObject* self, PyObject* key) {
    Ref input = getattr(self, inputData);
    Ref row = getitem(getattr(self, pointconfigs).get(), key);
    return getitem(input.get(), getitem(row.get(), pointname).get());
}

// MSSQL(host=..., user=..., pwd=..., database=...) from the deployment's settings.
Ref open_database(PyObject* globals);

// execjs.eval(text)
Ref eval_javascript(PyObject* globals, PyObject* text);

}  // namespace torvex::engine
