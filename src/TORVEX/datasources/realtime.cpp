// get_now_data: the current value of one point from the real-time database's
// web service, one GET per call.
#include "module/registry.hpp"

namespace torvex {
namespace {

const Interned s_config("config"), s_EXA_IP("_EXA_IP"), s_EXA_TIMEOUT("_EXA_TIMEOUT");
const Interned s_requests("requests"), s_get("get"), s_text("text"), s_replace("replace"), s_float("float");
const Interned s_headers("headers"), s_params("params"), s_timeout("timeout");
const Interned s_content_type("Content-Type"), s_json_utf8("application/json;charset=utf-8");
const Interned s_ItemNames("ItemNames"), s_open("["), s_close("]"), s_empty("");

// Seconds a request may take when the settings name no bound.
constexpr long default_timeout = 30;

// def get_now_data(items)
Ref get_now_data(const Args& a) {
    Ref config = global(a.globals, s_config);
    Ref host = str_of(getattr(config.get(), s_EXA_IP).get());
    Ref url = own(PyUnicode_FromFormat("http://%U:9000/exawebapi/exanow/getfloatvaluebatch", host.get()));

    Ref headers = own(PyDict_New());
    check(PyDict_SetItem(headers.get(), s_content_type.get(), s_json_utf8.get()));
    Ref data = own(PyDict_New());
    check(PyDict_SetItem(data.get(), s_ItemNames.get(), a[0]));

    // Each request is bounded, so that a service that never answers ends the
    // pass with the client's timeout error instead of blocking it.
    Ref timeout;
    if (!getattr_optional(config.get(), s_EXA_TIMEOUT, timeout)) timeout = own(PyLong_FromLong(default_timeout));

    Ref get = getattr(global(a.globals, s_requests).get(), s_get);
    Ref res = call_keywords(get.get(), {url.get()},
                            {{&s_headers, headers.get()}, {&s_params, data.get()}, {&s_timeout, timeout.get()}});

    // res.text.replace("[", "").replace("]", "")
    Ref body = getattr(res.get(), s_text);
    body = call_method(body.get(), s_replace, {s_open.get(), s_empty.get()});
    body = call_method(body.get(), s_replace, {s_close.get(), s_empty.get()});
    return call(global(a.globals, s_float).get(), {body.get()});
}

}  // namespace

const FunctionDef get_now_data_def{"get_now_data", "get_now_data", {"items"}, 1, true, nullptr, "(items)",
                                   get_now_data};

}  // namespace torvex
