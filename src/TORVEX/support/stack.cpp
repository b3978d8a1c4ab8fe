#include "support/stack.hpp"

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#elif defined(__linux__)
#include <pthread.h>
#endif
#if defined(_MSC_VER)
#include <intrin.h>
#endif

namespace torvex {
namespace {

constexpr std::size_t KiB = 1024;

// Sanitizer builds give every frame of the module red zones: the same depth
// takes several times the stack.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t frame_factor = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr std::size_t frame_factor = 4;
#else
constexpr std::size_t frame_factor = 1;
#endif
#else
constexpr std::size_t frame_factor = 1;
#endif

// The stack a call must find free: room for the call itself, for the Python
// code and the C code (drivers, pandas, the HTTP client) it runs before the
// next call of a module function checks again, and for raising RecursionError
// and unwinding. A thread with a small stack keeps a quarter of it, so that it
// can still make calls.
constexpr std::size_t full_margin = 256 * KiB * frame_factor;
std::size_t margin_for(std::size_t size) { return size / 4 < full_margin ? size / 4 : full_margin; }

// Where nothing tells the thread's stack, it is taken to reach this far below
// the frame of its first call: less than any platform's default stack for a
// main thread or a Python thread.
constexpr std::size_t assumed_size = 256 * KiB;

// The current frame's position on the stack. The frame address and not the
// address of a local: a sanitizer may place locals on a stack of its own.
std::uintptr_t stack_position() {
#if defined(__GNUC__) || defined(__clang__)
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#elif defined(_MSC_VER)
    return reinterpret_cast<std::uintptr_t>(_AddressOfReturnAddress());
#else
    volatile char here = 0;
    return reinterpret_cast<std::uintptr_t>(&here);
#endif
}

// The current thread's stack: [low, high), growing down towards low.
struct StackRange {
    std::uintptr_t low = 0, high = 0;
    std::size_t margin = 0;
    bool known = false;  // measured (or assumed) for this thread
};

// The usable part of the current thread's stack as the system reports it,
// the guard pages left out; false where it cannot be told.
bool measure(StackRange& r) {
#if defined(_WIN32)
    ULONG_PTR low = 0, high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    r.low = static_cast<std::uintptr_t>(low);
    r.high = static_cast<std::uintptr_t>(high);
    return r.low < r.high;
#elif defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
    void* addr = nullptr;
    std::size_t size = 0, guard = 0;
    const bool ok = pthread_attr_getstack(&attr, &addr, &size) == 0;
    if (ok && pthread_attr_getguardsize(&attr, &guard) != 0) guard = 0;
    pthread_attr_destroy(&attr);
    if (!ok || size <= guard) return false;
    r.low = reinterpret_cast<std::uintptr_t>(addr) + guard;
    r.high = reinterpret_cast<std::uintptr_t>(addr) + size;
    return true;
#else
    (void)r;
    return false;
#endif
}

thread_local StackRange this_thread;

// The current thread's stack, measured at the thread's first call.
const StackRange& thread_stack() {
    StackRange& r = this_thread;
    if (!r.known) {
        if (!measure(r)) {
            r.high = stack_position();
            r.low = r.high > assumed_size ? r.high - assumed_size : 0;
        }
        r.margin = margin_for(r.high - r.low);
        r.known = true;
    }
    return r;
}

// " while calling a Python object": the interpreter's own wording when a call
// goes past the limit, so that the error reads the same whichever check ends it.
constexpr const char* where = " while calling a Python object";

}  // namespace

void check_call_depth() {
    const StackRange& stack = thread_stack();
    // A frame outside the measured stack runs on a stack of some other code's
    // making (a coroutine library's): the recursion limit alone bounds it.
    const std::uintptr_t here = stack_position();
    if (here > stack.low && here <= stack.high && here - stack.low < stack.margin) {
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        throw PyErrorSet{};
    }
}

}  // namespace torvex
