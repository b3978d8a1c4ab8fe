/*
 * Carries out the out-of-line half of the Python helpers: raising, setting aside a pending
 * exception, calling, unpacking, finding globals and adding traceback entries. Results come back
 * as owned references, and a failed C-API call leaves its Python exception pending while
 * PyErrorSet unwinds the C++ frames. Global lookup works on the dict and builtins pair in Globals,
 * and builtins_for finds the builtins for a module dict. Adding a traceback entry relies on
 * PendingError to hide the exception while the frame is built.
 */
#include "support/py.hpp"

#include <frameobject.h>

namespace torvex {

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw PyErrorSet{};
}

void raise_key_error(PyObject* key) {
    // PyErr_SetObject spreads a bare tuple into the exception's arguments, so key (1, 2) would
    // become KeyError(1, 2). The one-element wrapper keeps it as KeyError((1, 2)).
    Ref args = own(PyTuple_Pack(1, key));
    PyErr_SetObject(PyExc_KeyError, args.get());
    throw PyErrorSet{};
}

// --- PendingError -----------------------------------------------------------

namespace {

PyObject* take_error() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    // Only the instance is returned, so the separately fetched traceback must be stored on it or
    // it would be lost.
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

// Steals exc; with exc null, whatever is pending is cleared.
void put_error(PyObject* exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    if (!exc) {
        PyErr_Clear();
        return;
    }
    // PyErr_Restore steals all three references, hence the new one for the type;
    // PyException_GetTraceback already returns a new one, or null.
    PyErr_Restore(new_ref(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc, PyException_GetTraceback(exc));
#endif
}

}  // namespace

PendingError::PendingError() noexcept : exc_(take_error()) {}

// Whatever is pending at scope end and was not passed to chain() is replaced by the saved
// exception, or cleared if none was saved.
PendingError::~PendingError() { put_error(exc_); }

void PendingError::chain() noexcept {
    PyObject* now = take_error();
    if (!now) return;
    if (exc_) PyException_SetContext(now, exc_);  // steals exc_
    exc_ = now;
}

// --- containers and calls ---------------------------------------------------

Ref list_item(PyObject* list, Py_ssize_t i) {
    // PyList_GET_ITEM checks no bounds. A negative index is refused too, not counted from the end
    // as in Python.
    if (i < 0 || i >= PyList_GET_SIZE(list)) raise(PyExc_IndexError, "list index out of range");
    return Ref::borrow(PyList_GET_ITEM(list, i));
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
    // The receiver takes one of the eight slots, so at most seven arguments fit.
    if (n + 1 > sizeof stack / sizeof stack[0]) raise(PyExc_SystemError, "too many arguments");
    stack[0] = obj;
    size_t i = 1;
    for (PyObject* a : args) stack[i++] = a;
    // The count includes the receiver: one argument gives 2. The offset flag lets the callee
    // temporarily overwrite slot 0, which this local array allows.
    return own(PyObject_VectorcallMethod(name.get(), stack, (n + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

void unpack(PyObject* value, Ref* out, int n) {
    // A tuple of another length falls through to the iterator path, which words the error.
    if (PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) == n) {
        for (int i = 0; i < n; ++i) out[i] = Ref::borrow(PyTuple_GET_ITEM(value, i));
        return;
    }
    PyObject* raw = PyObject_GetIter(value);
    if (!raw) {
        // Only a value that cannot be iterated gets the unpacking message; an error raised inside
        // its own __iter__ passes through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value)->tp_iter == nullptr && !PySequence_Check(value))
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value)->tp_name);
        throw PyErrorSet{};
    }
    Ref it = Ref::steal(raw);
    for (int i = 0; i < n; ++i) {
        out[i] = Ref::steal(PyIter_Next(it.get()));
        if (out[i]) continue;
        // A null item means exhaustion or an error already set. With n = 2 and a single item, the
        // loop stops at i = 1: expected 2, got 1.
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", n, i);
        throw PyErrorSet{};
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", n);
    if (PyErr_Occurred()) throw PyErrorSet{};
}

Ref split_commas(PyObject* text) {
    static const Interned split("split");
    static const Interned comma(",");
    // A str subclass may override split, so only an exact str takes the direct route.
    if (PyUnicode_CheckExact(text)) return own(PyUnicode_Split(text, comma.get(), -1));
    return call_method(text, split, {comma.get()});
}

// --- globals ----------------------------------------------------------------

Ref builtins_for(PyObject* globals) {
    PyObject* b = PyDict_GetItemWithError(globals, Ref(text("__builtins__")).get());
    if (!b && PyErr_Occurred()) throw PyErrorSet{};
    if (b && PyModule_Check(b)) return Ref::borrow(PyModule_GetDict(b));
    if (b && PyDict_Check(b)) return Ref::borrow(b);
    Ref module = own(PyImport_ImportModule("builtins"));
    return Ref::borrow(PyModule_GetDict(module.get()));
}

Ref global(const Globals& g, const Interned& name) {
    PyObject* v = PyDict_GetItemWithError(g.dict, name.get());
    // A failed first lookup skips the builtins, so its error is not mistaken for a miss and turned
    // into NameError.
    if (!v && !PyErr_Occurred()) v = PyDict_GetItemWithError(g.builtins, name.get());
    if (!v) {
        if (PyErr_Occurred()) throw PyErrorSet{};
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
        throw PyErrorSet{};
    }
    return Ref::borrow(v);
}

// --- traceback entries ------------------------------------------------------

void add_traceback(PyObject* code, PyObject* globals) {
    PyFrameObject* frame;
    {
        // The frame must be made with no error pending: PyFrame_New looks up
        // __builtins__ and would fail (and lose the entry) otherwise.
        PendingError pending;
        frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr);
    }
    if (!frame) return;
    // The inner block has ended, so the original exception is pending again and receives the
    // entry. If no frame could be made, it stays pending without one.
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

}  // namespace torvex
