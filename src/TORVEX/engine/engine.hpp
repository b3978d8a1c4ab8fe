// Names and helpers shared by the steps of a scoring pass.
#pragma once

#include "module/registry.hpp"
#include "support/names.hpp"

namespace torvex::engine {

using namespace torvex::names;

// Engine attributes (the acquisition time stamp is names::time)
inline const Interned conditionlist("conditionlist"), pointconfigs("pointconfigs"), scorelist("scorelist");
inline const Interned subsystemweightlist("subsystemweightlist"), systemweightlist("systemweightlist");
inline const Interned unitweightlist("unitweightlist");
inline const Interned inputData("inputData"), conditionMap("conditionMap"), outputData("outputData");

// Columns
inline const Interned pointname("pointname"), scoreoutput("scoreoutput");

// self.inputData[self.pointconfigs[key]["pointname"]]: the current value of a point.
Ref point_value(PyObject* self, PyObject* key);

// The text a value is written as in a formula or condition: str(v), and a
// value whose text begins with "-" in parentheses, so that "x1-x2" stays valid.
Ref formula_text(PyObject* value);

// MSSQL(host=..., user=..., pwd=..., database=...) from the deployment's settings.
Ref open_database(const Globals& g);

// execjs.eval, looked up where an expression names it
Ref javascript_evaluator(const Globals& g);

// execjs.eval(text)
Ref eval_javascript(const Globals& g, PyObject* text);

}  // namespace torvex::engine
