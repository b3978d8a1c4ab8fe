// The module's own function type: Python-visible functions with exact
// argument binding, a single error boundary and a traceback entry each.
#pragma once

#include "support/py.hpp"

#include <vector>

namespace torvex {

// Bound parameters in declaration order (self first for methods), all set.
struct Args {
    PyObject* globals;  // the module dict, for global lookups
    const Ref* values;
    PyObject* operator[](size_t i) const { return values[i].get(); }
};

using Impl = Ref (*)(const Args&);

struct FunctionDef {
    const char* name;      // plain name, used in argument errors
    const char* qualname;  // "HealthyScoringSystem.getScore"
    std::vector<const char*> params;
    size_t required;             // parameters without a default (self counted)
    bool single_argument;        // exactly one positional argument, no keywords
    const char* doc;             // nullptr: no docstring
    const char* text_signature;  // for inspect.signature / help()
    Impl impl;
};

// A new function object for `def`, with `globals` (the module dict) as its globals.
// Parameters past `required` default to None.
Ref make_function(const FunctionDef& def, PyObject* globals);

// The code object of a traceback entry named `name` in "TORVEX.py".
Ref make_code(const char* name);

}  // namespace torvex
