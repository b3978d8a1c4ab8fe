// Names and helpers shared by the steps of a scoring pass.
#pragma once

#include "module/registry.hpp"
#include "support/builtins.hpp"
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

// The text a value is written as in a formula or condition: str(v), with str
// as found, and a text that begins with "-" in parentheses, so that "x1-x2"
// stays valid. Whatever else str gives is passed on as it is.
Ref formula_text(const Globals& g, PyObject* value);

// text.replace(*arguments()), in Python's order: the method is looked up
// before its arguments are formed (which may call a caller's str). For an
// exact str the lookup runs no code and fails never, so it is left to the call.
template <class F>
Ref replace_in(PyObject* text, F&& arguments) {
    Ref method;
    if (!PyUnicode_CheckExact(text)) method = getattr(text, replace);
    auto [old_text, new_text] = arguments();
    if (!method) return call_method(text, replace, {old_text.get(), new_text.get()});
    return call(method.get(), {old_text.get(), new_text.get()});
}

// MSSQL(host=..., user=..., pwd=..., database=...) from the deployment's settings.
Ref open_database(const Globals& g);

// execjs.eval, looked up where an expression names it
Ref javascript_evaluator(const Globals& g);

// execjs.eval(text)
Ref eval_javascript(const Globals& g, PyObject* text);

}  // namespace torvex::engine
