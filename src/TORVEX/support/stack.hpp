// How deep calls of the module's functions may nest: the interpreter's
// recursion limit, and the C stack the current thread has left.
#pragma once

#include "support/py.hpp"

namespace torvex {

// Held for the whole of one call of a Python-visible function. The call counts
// against the recursion limit, and it is refused with RecursionError when the
// thread's C stack is too close to its end to hold the call and what it runs
// before the next such check. Whatever the recursion limit is set to, nesting
// through the module's functions then ends in RecursionError, never in a stack
// overflow.
class CallDepth {
public:
    CallDepth();  // throws PyErrorSet, with RecursionError set, when refused
    ~CallDepth() { Py_LeaveRecursiveCall(); }
    CallDepth(const CallDepth&) = delete;
    CallDepth& operator=(const CallDepth&) = delete;
};

}  // namespace torvex
