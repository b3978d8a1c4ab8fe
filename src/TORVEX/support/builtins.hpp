// The builtins that the module's functions call by name (str, len, range, ...),
// found as Python code defined in the module finds them: the module's globals
// first, then its builtins, at each use. A step does its work natively only
// when the object found is the interpreter's own builtin; anything else is
// called, with the arguments and at the moment that Python would call it.
#pragma once

#include "support/py.hpp"

namespace torvex {

// A builtin by name, and how to recognise the interpreter's own object.
class BuiltinName {
public:
    // A builtin type (str, float, range, ...).
    BuiltinName(const char* name, PyTypeObject* type) : name_(name), type_(type) {}
    // A builtin function (len, abs): recognised by its entry in the builtins
    // module's own method table, so that a wrapper bound under its name in
    // the builtins module is not taken for it.
    explicit BuiltinName(const char* name) : name_(name) {}

    const Interned& name() const { return name_; }
    bool is_real(PyObject* o) const;

private:
    Interned name_;
    PyTypeObject* type_ = nullptr;
    mutable const PyMethodDef* method_ = nullptr;  // found on first use
};

namespace builtin {
inline const BuiltinName str("str", &PyUnicode_Type), float_("float", &PyFloat_Type), range("range", &PyRange_Type);
inline const BuiltinName zip("zip", &PyZip_Type), dict("dict", &PyDict_Type), list("list", &PyList_Type);
inline const BuiltinName len("len"), abs("abs");
}  // namespace builtin

// One builtin as found for one use.
class Builtin {
public:
    Builtin(const Globals& g, const BuiltinName& name) : obj_(global(g, name.name())), real_(name.is_real(obj_.get())) {}

    // The interpreter's own builtin: the step may do the work natively.
    bool real() const { return real_; }
    Ref operator()(std::initializer_list<PyObject*> args) const { return call(obj_.get(), args); }

private:
    Ref obj_;
    bool real_;
};

// len(o), str(o) with the builtin found
inline Ref len_of(const Builtin& len, PyObject* o) { return len.real() ? integer(length(o)) : len({o}); }
inline Ref str_of(const Builtin& str, PyObject* o) { return str.real() ? str_of(o) : str({o}); }

// str(o), with str looked up now
inline Ref text_of(const Globals& g, PyObject* o) { return str_of(Builtin(g, builtin::str), o); }

}  // namespace torvex
