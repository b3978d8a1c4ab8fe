// Module load: imports, the two classes and get_now_data, the script run when
// the module is the main program, and __test__.
#include "module/registry.hpp"

#include <cstring>

namespace torvex {
namespace {

// (module imported, global it is bound to), in binding order
const std::pair<const char*, const char*> imports[] = {
    {"execjs", "execjs"}, {"csv", "csv"},         {"numpy", "np"},         {"pandas", "pd"},
    {"time", "time"},     {"json", "json"},       {"jenkspy", "jenkspy"},  {"requests", "requests"},
    {"pymssql", "pymssql"}, {"config", "config"},
};

const FunctionDef* const engine_methods[] = {
    &engine_init,         &engine_indexMap,           &engine_getInputDate, &engine_Scoring,
    &engine_Conditioning, &engine_weightedSumScoring, &engine_getScore,     &engine_outputScore,
};

const FunctionDef* const mssql_methods[] = {&mssql_init, &mssql_GetConnect, &mssql_ExecQuery, &mssql_ExecNonQuery};

// The attribute a method is stored under: private names are mangled as in a class body.
Ref attribute_name(const char* cls, PyObject* method) {
    static const Interned s_name("__name__");
    Ref name = getattr(method, s_name);
    const char* n = PyUnicode_AsUTF8(name.get());
    if (!n) throw PyErrorSet{};
    const size_t len = std::strlen(n);
    if (len <= 2 || std::strncmp(n, "__", 2) != 0 || std::strcmp(n + len - 2, "__") == 0) return name;
    return own(PyUnicode_FromFormat("_%s%s", cls, n));
}

// type(name, (), {"__module__": "TORVEX", "__qualname__": name, <methods>...})
template <size_t N>
Ref make_class(const char* name, const FunctionDef* const (&methods)[N], const Globals& globals) {
    Ref ns = own(PyDict_New());
    Ref module_name = text("TORVEX");
    Ref qualname = text(name);
    check(PyDict_SetItemString(ns.get(), "__module__", module_name.get()));
    check(PyDict_SetItemString(ns.get(), "__qualname__", qualname.get()));
    for (const FunctionDef* def : methods) {
        Ref f = make_function(*def, globals);
        check(PyObject_SetItem(ns.get(), attribute_name(name, f.get()).get(), f.get()));
    }
    Ref bases = own(PyTuple_New(0));
    return call(reinterpret_cast<PyObject*>(&PyType_Type), {qualname.get(), bases.get(), ns.get()});
}

void load(const Globals& globals) {
    PyObject* g = globals.dict;
    for (const auto& [module, as] : imports) {
        Ref name = text(module);
        Ref m = own(PyImport_Import(name.get()));
        check(PyDict_SetItemString(g, as, m.get()));
    }
    check(PyDict_SetItemString(g, "HealthyScoringSystem", make_class("HealthyScoringSystem", engine_methods, globals).get()));
    check(PyDict_SetItemString(g, "MSSQL", make_class("MSSQL", mssql_methods, globals).get()));
    check(PyDict_SetItemString(g, "get_now_data", make_function(get_now_data_def, globals).get()));

    PyObject* name = PyDict_GetItemWithError(g, Ref(text("__name__")).get());
    if (!name && PyErr_Occurred()) throw PyErrorSet{};
    if (name && PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__main__") == 0) run_script(globals);

    Ref test = own(PyDict_New());
    check(PyDict_SetItemString(g, "__test__", test.get()));
}

int exec_module(PyObject* m) {
    PyObject* g = PyModule_GetDict(m);
    // Made up front: the entry for a failed load is added with an error pending.
    Ref init_code;
    if (!guard([&] { init_code = make_code("init TORVEX"); })) return -1;
    if (guard([&] { load(Globals{g, builtins_for(g).get()}); })) return 0;
    add_traceback(init_code.get(), g);
    return -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "TORVEX", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace torvex

PyMODINIT_FUNC PyInit_TORVEX(void) { return PyModuleDef_Init(&torvex::module_def); }
