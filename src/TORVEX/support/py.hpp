// Owning handle for PyObject*, the "Python error is set" exception, and the
// small set of generic-protocol helpers every step of the module is written with.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>
#include <new>
#include <stdexcept>
#include <utility>

namespace torvex {

// Thrown whenever a C-API call failed and a Python exception is pending.
// Only the function boundary catches it.
struct PyErrorSet {};

// One owned reference. Copy increments, move transfers, assignment stores the
// new value before the old one is released.
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* p) noexcept { Ref r; r.p_ = p; return r; }
    static Ref borrow(PyObject* p) noexcept { Py_XINCREF(p); return steal(p); }

    Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept { std::swap(p_, o.p_); return *this; }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// A new reference from a C-API call; throws when the call failed (NULL).
inline Ref own(PyObject* p) {
    if (!p) throw PyErrorSet{};
    return Ref::steal(p);
}

// A status from a C-API call; throws when the call failed (-1).
inline int check(int rc) {
    if (rc < 0) throw PyErrorSet{};
    return rc;
}

// Py_NewRef, which only exists from 3.10 on.
inline PyObject* new_ref(PyObject* o) {
    Py_INCREF(o);
    return o;
}

// Sets a Python exception and throws.
[[noreturn]] void raise(PyObject* type, const char* message);

// An interned str made on first use and kept for the life of the process.
class Interned {
public:
    constexpr explicit Interned(const char* text) : text_(text) {}
    PyObject* get() const {
        if (!obj_) obj_ = own(PyUnicode_InternFromString(text_)).release();
        return obj_;
    }
    const char* text() const { return text_; }

private:
    const char* text_;
    mutable PyObject* obj_ = nullptr;
};

// Runs f and turns every C++ exception into a pending Python error: the
// boundary of each entry point. Returns false when an error is pending.
template <class F>
bool guard(F&& f) noexcept {
    try {
        f();
        return true;
    } catch (const PyErrorSet&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
    }
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    return false;
}

// The pending exception, taken out for the life of the scope so that cleanup
// may call Python, and put back at its end (or kept with chain()).
class PendingError {
public:
    PendingError() noexcept;
    ~PendingError();
    PendingError(const PendingError&) = delete;
    PendingError& operator=(const PendingError&) = delete;

    // An error raised meanwhile replaces the saved one, which becomes its
    // __context__, as in a `finally` block that raises.
    void chain() noexcept;

private:
    PyObject* exc_ = nullptr;  // normalized exception instance, or null
};

// --- generic protocols ------------------------------------------------------

inline Ref text(const char* s) { return own(PyUnicode_FromString(s)); }
inline Ref integer(Py_ssize_t v) { return own(PyLong_FromSsize_t(v)); }
inline Ref none() { return Ref::borrow(Py_None); }

inline Ref getattr(PyObject* o, const Interned& name) { return own(PyObject_GetAttr(o, name.get())); }
inline void setattr(PyObject* o, const Interned& name, PyObject* v) { check(PyObject_SetAttr(o, name.get(), v)); }
inline bool getattr_optional(PyObject* o, const Interned& name, Ref& out) {
    // getattr(o, name) that tells "absent" (AttributeError) apart from other errors.
    PyObject* v = PyObject_GetAttr(o, name.get());
    if (v) { out = Ref::steal(v); return true; }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrorSet{};
    PyErr_Clear();
    return false;
}

// KeyError(key), as a dict raises it: args is (key,) even for a tuple key.
[[noreturn]] void raise_key_error(PyObject* key);

inline Ref getitem(PyObject* o, PyObject* key) {
    // An exact dict has no __missing__: one lookup, and a miss is KeyError(key).
    if (PyDict_CheckExact(o)) {
        if (PyObject* v = PyDict_GetItemWithError(o, key)) return Ref::borrow(v);
        if (PyErr_Occurred()) throw PyErrorSet{};
        raise_key_error(key);
    }
    return own(PyObject_GetItem(o, key));
}
inline Ref getitem(PyObject* o, const Interned& key) { return getitem(o, key.get()); }
inline void setitem(PyObject* o, PyObject* key, PyObject* v) { check(PyObject_SetItem(o, key, v)); }
inline Py_ssize_t length(PyObject* o) {
    Py_ssize_t n = PyObject_Size(o);
    if (n < 0) throw PyErrorSet{};
    return n;
}
inline bool truth(PyObject* o) { return check(PyObject_IsTrue(o)) != 0; }
inline bool compare(PyObject* a, PyObject* b, int op) {
    // Python's `a <op> b` followed by a truth test, no identity shortcut.
    Ref r = own(PyObject_RichCompare(a, b, op));
    return truth(r.get());
}
inline Ref str_of(PyObject* o) { return own(PyObject_Str(o)); }

// list[i] of a list the module made, owned, and IndexError as Python raises it
// should Python code have shrunk the list meanwhile.
Ref list_item(PyObject* list, Py_ssize_t i);

// callable(*args)
Ref call(PyObject* callable, std::initializer_list<PyObject*> args = {});
// callable(*args, **{names[i]: values[i]}) with the keywords in the order given
using Keywords = std::initializer_list<std::pair<const Interned*, PyObject*>>;
Ref call_keywords(PyObject* callable, std::initializer_list<PyObject*> args, Keywords kw);
inline Ref call_keywords(PyObject* callable, Keywords kw) { return call_keywords(callable, {}, kw); }
// obj.name(*args)
Ref call_method(PyObject* obj, const Interned& name, std::initializer_list<PyObject*> args = {});

// Iterates any iterable, calling f(item) with a borrowed item.
template <class F>
void for_each(PyObject* iterable, F&& f) {
    Ref it = own(PyObject_GetIter(iterable));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref item = Ref::steal(raw);
        f(item.get());
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
}

// `out[0], ..., out[n-1] = value` as Python unpacks: n items taken, then a
// check that no further item follows, with Python's errors.
void unpack(PyObject* value, Ref* out, int n);

namespace names {
inline const Interned items("items");  // the rest of the shared names: support/names.hpp
}

// for key, value in mapping.items(): f(key, value)
template <class F>
void for_each_item(PyObject* mapping, F&& f) {
    Ref view = call_method(mapping, names::items);
    for_each(view.get(), [&](PyObject* pair) {
        Ref kv[2];
        unpack(pair, kv, 2);
        f(kv[0].get(), kv[1].get());
    });
}

// text.split(",")
Ref split_commas(PyObject* text);

// The namespaces a function looks its globals up in: the module dict, then
// the builtins of that dict (never the calling frame's).
struct Globals {
    PyObject* dict;
    PyObject* builtins;
};

// The builtins a Python function defined with `globals` would see:
// globals["__builtins__"] (a module's dict for a module), else the interpreter's.
Ref builtins_for(PyObject* globals);

// A module global: the module dict first, then the builtins; NameError if both miss.
Ref global(const Globals& g, const Interned& name);

// Adds a traceback entry for `code` with `globals` to the pending exception.
void add_traceback(PyObject* code, PyObject* globals);

}  // namespace torvex
