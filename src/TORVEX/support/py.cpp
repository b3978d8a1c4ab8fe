#include "support/py.hpp"

#include <frameobject.h>

namespace torvex {

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw PyErrorSet{};
}

Ref call(PyObject* callable, std::initializer_list<PyObject*> args) {
    return own(PyObject_Vectorcall(callable, const_cast<PyObject**>(args.begin()), args.size(), nullptr));
}

Ref call_keywords(PyObject* callable, std::initializer_list<PyObject*> args, Keywords kw) {
    Ref positional = own(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
    Py_ssize_t i = 0;
    for (PyObject* a : args) PyTuple_SET_ITEM(positional.get(), i++, new_ref(a));
    Ref kwargs = own(PyDict_New());
    for (const auto& [name, value] : kw) check(PyDict_SetItem(kwargs.get(), name->get(), value));
    return own(PyObject_Call(callable, positional.get(), kwargs.get()));
}

Ref call_method(PyObject* obj, const Interned& name, std::initializer_list<PyObject*> args) {
    // PyObject_VectorcallMethod wants the receiver in slot 0 of the argument vector.
    PyObject* stack[8];
    const size_t n = args.size();
    if (n + 1 > sizeof stack / sizeof stack[0]) raise(PyExc_SystemError, "too many arguments");
    stack[0] = obj;
    size_t i = 1;
    for (PyObject* a : args) stack[i++] = a;
    return own(PyObject_VectorcallMethod(name.get(), stack, (n + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

void unpack2(PyObject* pair, Ref& a, Ref& b) {
    if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2) {
        a = Ref::borrow(PyTuple_GET_ITEM(pair, 0));
        b = Ref::borrow(PyTuple_GET_ITEM(pair, 1));
        return;
    }
    Ref seq = own(PySequence_Tuple(pair));
    if (PyTuple_GET_SIZE(seq.get()) != 2) {
        PyErr_Format(PyExc_ValueError, "expected 2 values to unpack (got %zd)", PyTuple_GET_SIZE(seq.get()));
        throw PyErrorSet{};
    }
    a = Ref::borrow(PyTuple_GET_ITEM(seq.get(), 0));
    b = Ref::borrow(PyTuple_GET_ITEM(seq.get(), 1));
}

Ref split_commas(PyObject* text) {
    static const Interned split("split");
    static const Interned comma(",");
    if (PyUnicode_CheckExact(text)) return own(PyUnicode_Split(text, comma.get(), -1));
    return call_method(text, split, {comma.get()});
}

Ref global(PyObject* globals, const Interned& name) {
    PyObject* v = PyDict_GetItemWithError(globals, name.get());
    if (!v) {
        if (PyErr_Occurred()) throw PyErrorSet{};
        PyObject* builtins = PyEval_GetBuiltins();
        v = builtins ? PyDict_GetItemWithError(builtins, name.get()) : nullptr;
        if (!v) {
            if (PyErr_Occurred()) throw PyErrorSet{};
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
            throw PyErrorSet{};
        }
    }
    return Ref::borrow(v);
}

Ref formula_text(PyObject* value) {
    Ref s = str_of(value);
    if (PyUnicode_GET_LENGTH(s.get()) > 0 && PyUnicode_READ_CHAR(s.get(), 0) == '-')
        return own(PyUnicode_FromFormat("(%U)", s.get()));
    return s;
}

void add_traceback(PyObject* code, PyObject* globals) {
    // The frame must be made with no error pending: PyFrame_New looks up
    // __builtins__ and would fail (and lose the entry) otherwise.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr);
    if (!frame) {
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
        return;
    }
    PyErr_Restore(type, value, tb);
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

}  // namespace torvex
