// How deep calls of the module's functions may nest: the interpreter's
// recursion limit, and the C stack the current thread has left.
#pragma once

#include "support/py.hpp"

namespace torvex {

// Called at the start of each call of a Python-visible function. The call
// already counts against the recursion limit where the interpreter calls the
// object (tp_call), once, as a call of a Python function does; this check also
// refuses it with RecursionError when the thread's C stack is too close to its
// end to hold the call and what it runs before the next such check. Whatever
// the recursion limit is set to, nesting through the module's functions then
// ends in RecursionError, never in a stack overflow.
// Throws PyErrorSet, with RecursionError set, when refused.
void check_call_depth();

}  // namespace torvex
