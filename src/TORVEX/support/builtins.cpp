#include "support/builtins.hpp"

#include <cstring>

namespace torvex {
namespace {

// The entry `name` of the builtins module's method table, or nullptr.
// Taken from sys.modules, not imported: an import would go through the
// calling frame's __import__.
const PyMethodDef* builtins_method(const char* name) {
    Ref module = Ref::steal(PyImport_GetModule(Ref(text("builtins")).get()));
    if (!module && PyErr_Occurred()) throw PyErrorSet{};
    PyModuleDef* def = module && PyModule_Check(module.get()) ? PyModule_GetDef(module.get()) : nullptr;
    if (!def) {
        PyErr_Clear();
        return nullptr;
    }
    for (const PyMethodDef* m = def->m_methods; m && m->ml_name; ++m)
        if (std::strcmp(m->ml_name, name) == 0) return m;
    return nullptr;
}

}  // namespace

bool BuiltinName::is_real(PyObject* o) const {
    if (type_) return o == reinterpret_cast<PyObject*>(type_);
    if (!PyCFunction_Check(o)) return false;
    if (!method_) method_ = builtins_method(name_.text());
    return method_ && reinterpret_cast<PyCFunctionObject*>(o)->m_ml == method_;
}

}  // namespace torvex
