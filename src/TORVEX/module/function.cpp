#include "module/function.hpp"
#include "support/stack.hpp"

#include <memory>
#include <string>
#include <vector>

namespace torvex {
namespace {

struct FunctionObject {
    PyObject_HEAD
    const FunctionDef* def;
    PyObject* globals;   // the module dict
    PyObject* builtins;  // the builtins dict of those globals
    PyObject* code;
    PyObject* name;
    PyObject* qualname;
    PyObject* defaults;  // tuple or None
    std::vector<Ref>* param_names;  // interned, in declaration order
};

PyTypeObject* function_type = nullptr;

FunctionObject* as_function(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

// "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
[[noreturn]] void count_error(PyObject* name, const FunctionDef& def, Py_ssize_t given) {
    const Py_ssize_t min = static_cast<Py_ssize_t>(def.required());
    const Py_ssize_t max = static_cast<Py_ssize_t>(def.count());
    const char* word;
    Py_ssize_t expected;
    if (min == max) {
        word = "exactly";
        expected = min;
    } else if (given < min) {
        word = "at least";
        expected = min;
    } else {
        word = "at most";
        expected = max;
    }
    PyErr_Format(PyExc_TypeError, "%.200U() takes %.8s %zd positional argument%.1s (%zd given)", name, word,
                 expected, expected == 1 ? "" : "s", given);
    throw PyErrorSet{};
}

// One keyword argument of a call, owned, with the parameter its name matches.
struct Keyword {
    Ref key, value;
    Py_ssize_t param = -1;  // -1: no parameter has this name
    bool text = true;       // the key is a str
    bool taken = false;
};

// The parameter a keyword name binds to, as the interpreter's own binder finds
// it: by identity first, then by ==, never by hash.
Py_ssize_t parameter_of(PyObject* key, const std::vector<Ref>& names) {
    const Py_ssize_t count = static_cast<Py_ssize_t>(names.size());
    for (Py_ssize_t i = 0; i < count; ++i)
        if (names[i].get() == key) return i;
    for (Py_ssize_t i = 0; i < count; ++i)
        if (compare(key, names[i].get(), Py_EQ)) return i;
    return -1;
}

// Binds (args, kwargs) to the parameters of `f` the way a Python function does.
std::vector<Ref> bind(FunctionObject* f, PyObject* args, PyObject* kwargs) {
    const FunctionDef& def = *f->def;
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const bool has_kw = kwargs && PyDict_GET_SIZE(kwargs) > 0;

    if (def.single_argument()) {
        if (has_kw) {
            PyErr_Format(PyExc_TypeError, "%.200U() takes no keyword arguments", f->name);
            throw PyErrorSet{};
        }
        if (nargs != 1) {
            PyErr_Format(PyExc_TypeError, "%.200U() takes exactly one argument (%zd given)", f->name, nargs);
            throw PyErrorSet{};
        }
        return {Ref::borrow(PyTuple_GET_ITEM(args, 0))};
    }

    const Py_ssize_t min = static_cast<Py_ssize_t>(def.required());
    const Py_ssize_t max = static_cast<Py_ssize_t>(def.count());
    std::vector<Ref> values(static_cast<size_t>(max));
    auto default_of = [&](Py_ssize_t i) { return Ref::borrow(PyTuple_GET_ITEM(f->defaults, i - min)); };

    if (nargs > max || (!has_kw && nargs < min)) count_error(f->name, def, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = Ref::borrow(PyTuple_GET_ITEM(args, i));
    if (!has_kw) {
        for (Py_ssize_t i = nargs; i < max; ++i) values[i] = default_of(i);
        return values;
    }

    // The keywords, owned and in dict order, before any name is compared: an
    // __eq__ may change the dict.
    std::vector<Keyword> keywords;
    keywords.reserve(static_cast<size_t>(PyDict_GET_SIZE(kwargs)));
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) keywords.push_back({Ref::borrow(key), Ref::borrow(value)});
    for (Keyword& k : keywords) {
        k.text = PyUnicode_Check(k.key.get());
        if (k.text) k.param = parameter_of(k.key.get(), *f->param_names);
    }
    auto keyword_for = [&](Py_ssize_t param) -> Keyword* {
        for (Keyword& k : keywords)
            if (k.param == param) return &k;
        return nullptr;
    };

    // Required parameters not given by position must come by keyword; the first
    // one missing is reported with the number of parameters bound before it.
    for (Py_ssize_t i = nargs; i < max; ++i) {
        if (Keyword* k = keyword_for(i)) {
            values[i] = k->value;
            k->taken = true;
        } else if (i < min) {
            count_error(f->name, def, i);
        } else {
            values[i] = default_of(i);
        }
    }

    // Every keyword not taken is an error; the first one in dict order is reported.
    for (const Keyword& k : keywords) {
        if (k.taken) continue;
        if (!k.text)
            PyErr_Format(PyExc_TypeError, "%.200U() keywords must be strings", f->name);
        else if (k.param >= 0)  // filled by position, or by an equal name before it
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for keyword argument '%U'", f->name, k.key.get());
        else
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", f->name, k.key.get());
        throw PyErrorSet{};
    }
    return values;
}

// The one boundary of every Python-visible function.
PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    FunctionObject* f = as_function(self);
    PyObject* result = nullptr;
    if (guard([&] {
            check_call_depth();
            std::vector<Ref> values = bind(f, args, kwargs);
            result = f->def->body.call(Globals{f->globals, f->builtins}, values.data()).release();
        }))
        return result;
    add_traceback(f->code, f->globals);
    return nullptr;
}

// Binds like a Python function: obj.method gives a bound method.
PyObject* function_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return new_ref(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_function(self)->globals);
    Py_VISIT(as_function(self)->builtins);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// No tp_clear: a function keeps its globals until it is freed, so that one
// called during the collection of a cycle (from a __del__) still finds them.
// Every cycle through a function passes through its globals, a dict, whose own
// clear breaks it.

void function_dealloc(PyObject* self) {
    FunctionObject* f = as_function(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Py_XDECREF(f->globals);
    Py_XDECREF(f->builtins);
    Py_XDECREF(f->code);
    Py_XDECREF(f->name);
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->defaults);
    delete f->param_names;
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyObject* get_name(PyObject* self, void*) { return new_ref(as_function(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return new_ref(as_function(self)->qualname); }
PyObject* get_module(PyObject*, void*) { return PyUnicode_FromString("TORVEX"); }
PyObject* get_defaults(PyObject* self, void*) { return new_ref(as_function(self)->defaults); }
PyObject* get_doc(PyObject* self, void*) {
    const char* doc = as_function(self)->def->doc;
    return doc ? PyUnicode_FromString(doc) : new_ref(Py_None);
}
PyObject* get_text_signature(PyObject* self, void*) {
    // "(self, unit=None, system=None)": the parameters, the defaulted ones with =None
    const FunctionDef& def = *as_function(self)->def;
    std::string sig = "(";
    for (size_t i = 0; i < def.count(); ++i) {
        if (i) sig += ", ";
        sig += def.params[i];
        if (i >= def.required()) sig += "=None";
    }
    sig += ")";
    return PyUnicode_FromStringAndSize(sig.data(), static_cast<Py_ssize_t>(sig.size()));
}
PyObject* get_globals(PyObject* self, void*) { return new_ref(as_function(self)->globals); }

PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(function_call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

// Function objects are made only by the module: like the builtin function
// types, the type cannot be instantiated from Python.
#if PY_VERSION_HEX >= 0x030A0000
constexpr unsigned long no_instances = Py_TPFLAGS_DISALLOW_INSTANTIATION;
#else
constexpr unsigned long no_instances = 0;
#endif

PyType_Spec function_spec = {
    "TORVEX.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR | no_instances,
    function_slots,
};

PyTypeObject* the_function_type() {
    // One type per process; the module may be executed more than once
    // (an import and a main-program run), and both share it.
    if (!function_type) {
        PyTypeObject* type = reinterpret_cast<PyTypeObject*>(own(PyType_FromSpec(&function_spec)).release());
#if PY_VERSION_HEX < 0x030A0000
        type->tp_new = nullptr;  // what the flag does from 3.10 on
#endif
        function_type = type;
    }
    return function_type;
}

}  // namespace

Ref make_code(const char* name) {
    return own(reinterpret_cast<PyObject*>(PyCode_NewEmpty("TORVEX.py", name, 1)));
}

Ref make_function(const FunctionDef& def, const Globals& globals) {
    PyTypeObject* type = the_function_type();
    const std::string qualname_text(def.qualname);
    const size_t dot = qualname_text.rfind('.');
    const std::string name_text = dot == std::string::npos ? qualname_text : qualname_text.substr(dot + 1);

    Ref code = make_code(("TORVEX." + qualname_text).c_str());
    Ref name = text(name_text.c_str());
    Ref qualname = text(def.qualname);
    Ref defaults;
    if (def.defaults == 0) {
        defaults = none();
    } else {
        defaults = own(PyTuple_New(static_cast<Py_ssize_t>(def.defaults)));
        for (size_t i = 0; i < def.defaults; ++i) PyTuple_SET_ITEM(defaults.get(), i, new_ref(Py_None));
    }
    auto names = std::make_unique<std::vector<Ref>>();
    for (size_t i = 0; i < def.count(); ++i) names->push_back(own(PyUnicode_InternFromString(def.params[i])));

    FunctionObject* f = PyObject_GC_New(FunctionObject, type);
    if (!f) throw PyErrorSet{};
    f->def = &def;
    f->globals = new_ref(globals.dict);
    f->builtins = new_ref(globals.builtins);
    f->code = code.release();
    f->name = name.release();
    f->qualname = qualname.release();
    f->defaults = defaults.release();
    f->param_names = names.release();
    PyObject_GC_Track(f);
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

}  // namespace torvex
