// get_now_data: the current value of one point from the real-time database's
// web service, one GET per call.
#include "module/registry.hpp"
#include "support/builtins.hpp"
#include "support/names.hpp"

namespace torvex {
namespace {

using namespace names;

const Interned s_EXA_IP("_EXA_IP"), s_EXA_TIMEOUT("_EXA_TIMEOUT");
const Interned s_requests("requests"), s_get("get"), s_text("text");
const Interned s_headers("headers"), s_params("params"), s_timeout("timeout");
const Interned s_content_type("Content-Type"), s_json_utf8("application/json;charset=utf-8");
const Interned s_ItemNames("ItemNames"), s_left_bracket("["), s_right_bracket("]"), s_empty("");

// Seconds a request may take when the settings name no bound.
constexpr long default_timeout = 30;

// def get_now_data(items)
Ref get_now_data(const Globals& g, PyObject* items) {
    Ref settings = global(g, config);
    Ref exa_host = str_of(getattr(settings.get(), s_EXA_IP).get());
    Ref url = own(PyUnicode_FromFormat("http://%U:9000/exawebapi/exanow/getfloatvaluebatch", exa_host.get()));

    Ref headers = own(PyDict_New());
    check(PyDict_SetItem(headers.get(), s_content_type.get(), s_json_utf8.get()));
    Ref data = own(PyDict_New());
    check(PyDict_SetItem(data.get(), s_ItemNames.get(), items));

    // Each request is bounded, so that a service that never answers ends the
    // pass with the client's timeout error instead of blocking it.
    Ref timeout;
    if (!getattr_optional(settings.get(), s_EXA_TIMEOUT, timeout)) timeout = own(PyLong_FromLong(default_timeout));

    Ref get = getattr(global(g, s_requests).get(), s_get);
    Ref res = call_keywords(get.get(), {url.get()},
                            {{&s_headers, headers.get()}, {&s_params, data.get()}, {&s_timeout, timeout.get()}});

    // res.text.replace("[", "").replace("]", "")
    Ref body = getattr(res.get(), s_text);
    body = call_method(body.get(), replace, {s_left_bracket.get(), s_empty.get()});
    body = call_method(body.get(), replace, {s_right_bracket.get(), s_empty.get()});
    return Builtin(g, builtin::float_)({body.get()});
}

}  // namespace

const FunctionDef get_now_data_def = define({
    .qualname = "get_now_data",
    .params = {"items"},
    .body = body<get_now_data>,
});

}  // namespace torvex
