#include "module/function.hpp"

#include <memory>
#include <string>

namespace torvex {
namespace {

struct FunctionObject {
    PyObject_HEAD
    const FunctionDef* def;
    PyObject* globals;
    PyObject* code;
    PyObject* name;
    PyObject* qualname;
    PyObject* defaults;  // tuple or None
    std::vector<Ref>* param_names;  // interned, in declaration order
};

PyTypeObject* function_type = nullptr;

FunctionObject* as_function(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

// "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
[[noreturn]] void count_error(const FunctionDef& def, Py_ssize_t given) {
    const Py_ssize_t min = static_cast<Py_ssize_t>(def.required);
    const Py_ssize_t max = static_cast<Py_ssize_t>(def.params.size());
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
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", def.name, word,
                 expected, expected == 1 ? "" : "s", given);
    throw PyErrorSet{};
}

// Binds (args, kwargs) to the parameters of `f` the way a Python function does.
std::vector<Ref> bind(FunctionObject* f, PyObject* args, PyObject* kwargs) {
    const FunctionDef& def = *f->def;
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const bool has_kw = kwargs && PyDict_GET_SIZE(kwargs) > 0;

    if (def.single_argument) {
        if (has_kw) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", def.name);
            throw PyErrorSet{};
        }
        if (nargs != 1) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", def.name, nargs);
            throw PyErrorSet{};
        }
        return {Ref::borrow(PyTuple_GET_ITEM(args, 0))};
    }

    const Py_ssize_t min = static_cast<Py_ssize_t>(def.required);
    const Py_ssize_t max = static_cast<Py_ssize_t>(def.params.size());
    const auto& names = *f->param_names;
    std::vector<Ref> values(static_cast<size_t>(max));
    auto default_of = [&](Py_ssize_t i) { return Ref::borrow(PyTuple_GET_ITEM(f->defaults, i - min)); };

    if (nargs > max || (!has_kw && nargs < min)) count_error(def, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = Ref::borrow(PyTuple_GET_ITEM(args, i));
    if (!has_kw) {
        for (Py_ssize_t i = nargs; i < max; ++i) values[i] = default_of(i);
        return values;
    }

    // Required parameters not given by position must come by keyword; the first
    // one missing is reported with the number of parameters bound before it.
    Py_ssize_t taken = 0;
    for (Py_ssize_t i = nargs; i < max; ++i) {
        PyObject* v = PyDict_GetItemWithError(kwargs, names[i].get());
        if (!v && PyErr_Occurred()) throw PyErrorSet{};
        if (v) {
            values[i] = Ref::borrow(v);
            ++taken;
        } else if (i < min) {
            count_error(def, i);
        } else {
            values[i] = default_of(i);
        }
    }
    if (taken == PyDict_GET_SIZE(kwargs)) return values;

    // Some keyword was not taken: report the first offending one in dict order.
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", def.name);
            throw PyErrorSet{};
        }
        Py_ssize_t index = -1;
        for (Py_ssize_t i = 0; i < max; ++i) {
            int eq = PyUnicode_Compare(key, names[i].get());
            if (eq == -1 && PyErr_Occurred()) throw PyErrorSet{};
            if (eq == 0) {
                index = i;
                break;
            }
        }
        if (index >= nargs) continue;
        if (index >= 0)
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", def.name, key);
        else
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", def.name, key);
        throw PyErrorSet{};
    }
    return values;
}

// The one boundary of every Python-visible function.
PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    FunctionObject* f = as_function(self);
    PyObject* result = nullptr;
    if (guard([&] {
            std::vector<Ref> values = bind(f, args, kwargs);
            result = f->def->impl(Args{f->globals, values.data()}).release();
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
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int function_clear(PyObject* self) {
    Py_CLEAR(as_function(self)->globals);
    return 0;
}

void function_dealloc(PyObject* self) {
    FunctionObject* f = as_function(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    function_clear(self);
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
    return PyUnicode_FromString(as_function(self)->def->text_signature);
}
PyObject* get_globals(PyObject* self, void*) {
    PyObject* g = as_function(self)->globals;
    return new_ref(g ? g : Py_None);
}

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
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "TORVEX.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR,
    function_slots,
};

PyTypeObject* the_function_type() {
    // One type per process; the module may be executed more than once
    // (an import and a main-program run), and both share it.
    if (!function_type) function_type = reinterpret_cast<PyTypeObject*>(own(PyType_FromSpec(&function_spec)).release());
    return function_type;
}

}  // namespace

Ref make_code(const char* name) {
    return own(reinterpret_cast<PyObject*>(PyCode_NewEmpty("TORVEX.py", name, 1)));
}

Ref make_function(const FunctionDef& def, PyObject* globals) {
    PyTypeObject* type = the_function_type();
    Ref code = make_code(("TORVEX." + std::string(def.qualname)).c_str());
    Ref name = text(def.name);
    Ref qualname = text(def.qualname);
    Ref defaults;
    const size_t ndefaults = def.params.size() - def.required;
    if (ndefaults == 0) {
        defaults = none();
    } else {
        defaults = own(PyTuple_New(static_cast<Py_ssize_t>(ndefaults)));
        for (size_t i = 0; i < ndefaults; ++i) PyTuple_SET_ITEM(defaults.get(), i, new_ref(Py_None));
    }
    auto names = std::make_unique<std::vector<Ref>>();
    for (const char* p : def.params) names->push_back(own(PyUnicode_InternFromString(p)));

    FunctionObject* f = PyObject_GC_New(FunctionObject, type);
    if (!f) throw PyErrorSet{};
    f->def = &def;
    f->globals = new_ref(globals);
    f->code = code.release();
    f->name = name.release();
    f->qualname = qualname.release();
    f->defaults = defaults.release();
    f->param_names = names.release();
    PyObject_GC_Track(f);
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

}  // namespace torvex
