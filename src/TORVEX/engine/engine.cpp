// Helpers that several steps of a scoring pass share: point values, the text
// of a value in a formula, the database and the JavaScript evaluator.
#include "engine/engine.hpp"

namespace torvex::engine {
namespace {

const Interned s_DB_HOST("_DB_HOST"), s_DB_USER("_DB_USER"), s_DB_PWD("_DB_PWD"), s_DB_NAME("_DB_NAME");
const Interned s_eval("eval");

// A setting of the config module, or `fallback` when it is absent (nullptr: required).
Ref setting(PyObject* config_module, const Interned& name, const char* fallback) {
    Ref value;
    if (getattr_optional(config_module, name, value)) return value;
    if (!fallback) {
        PyErr_Format(PyExc_AttributeError, "the settings module config has no %s: it names the database connection",
                     name.text());
        throw PyErrorSet{};
    }
    return text(fallback);
}

}  // namespace

Ref point_value(PyObject* self, PyObject* key) {
    Ref input = getattr(self, inputData);
    Ref row = getitem(getattr(self, pointconfigs).get(), key);
    return getitem(input.get(), getitem(row.get(), pointname).get());
}

Ref formula_text(const Globals& g, PyObject* value) {
    Ref s = text_of(g, value);
    if (PyUnicode_Check(s.get()) && PyUnicode_GET_LENGTH(s.get()) > 0 && PyUnicode_READ_CHAR(s.get(), 0) == '-')
        return own(PyUnicode_FromFormat("(%U)", s.get()));
    return s;
}

Ref open_database(const Globals& g) {
    Ref settings = global(g, config);
    Ref host_value = setting(settings.get(), s_DB_HOST, nullptr);
    Ref user_value = setting(settings.get(), s_DB_USER, "sa");
    Ref pwd_value = setting(settings.get(), s_DB_PWD, nullptr);
    Ref name_value = setting(settings.get(), s_DB_NAME, "TORVEX");
    return call_keywords(global(g, MSSQL).get(), {{&host, host_value.get()},
                                                  {&user, user_value.get()},
                                                  {&pwd, pwd_value.get()},
                                                  {&database, name_value.get()}});
}

Ref javascript_evaluator(const Globals& g) { return getattr(global(g, execjs).get(), s_eval); }

Ref eval_javascript(const Globals& g, PyObject* text) {
    return call_method(global(g, execjs).get(), s_eval, {text});
}

}  // namespace torvex::engine
