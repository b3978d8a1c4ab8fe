// The module's own function type: Python-visible functions with exact
// argument binding, a single error boundary and a traceback entry each.
#pragma once

#include "support/py.hpp"

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace torvex {

inline constexpr size_t max_params = 5;

// The C++ body of a function: called with the function's globals and one
// argument per parameter, in declaration order.
struct Body {
    Ref (*call)(const Globals&, const Ref* args);
    size_t arity;
};

namespace detail {
template <class F>
struct BodyArity;
template <class... P>
struct BodyArity<Ref (*)(const Globals&, P...)> {
    static_assert((std::is_same_v<P, PyObject*> && ...), "a body takes its parameters as PyObject*");
    static constexpr size_t value = sizeof...(P);
};

template <auto F, size_t... I>
Ref invoke(const Globals& g, const Ref* args, std::index_sequence<I...>) {
    return F(g, args[I].get()...);
}
}  // namespace detail

// body<f> for `Ref f(const Globals&, PyObject* self, PyObject* level)`: the
// parameters reach f by name, in the order of the definition's `params`.
template <auto F>
inline constexpr Body body{
    [](const Globals& g, const Ref* args) {
        return detail::invoke<F>(g, args, std::make_index_sequence<detail::BodyArity<decltype(F)>::value>{});
    },
    detail::BodyArity<decltype(F)>::value,
};

struct FunctionDef {
    const char* qualname;  // "HealthyScoringSystem.getScore"; the plain name follows the last dot
    std::array<const char*, max_params> params{};  // in declaration order, self first
    size_t defaults = 0;                          // trailing parameters that default to None
    const char* doc = nullptr;                    // nullptr: no docstring
    Body body{};

    constexpr size_t count() const {
        size_t n = 0;
        while (n < params.size() && params[n]) ++n;
        return n;
    }
    constexpr size_t required() const { return count() - defaults; }
    // The one-argument form: exactly one positional argument, no keywords.
    constexpr bool single_argument() const { return count() == 1; }
};

// A definition whose parameter names and body agree, checked when compiling.
consteval FunctionDef define(FunctionDef def) {
    if (def.count() == 0 || def.defaults >= def.count()) throw "a function needs a parameter without default";
    if (def.body.arity != def.count()) throw "the body takes a different number of parameters";
    return def;
}

// A new function object for `def`, with `globals` (the module dict) as its globals.
Ref make_function(const FunctionDef& def, const Globals& globals);

// The code object of a traceback entry named `name` in "TORVEX.py".
Ref make_code(const char* name);

}  // namespace torvex
