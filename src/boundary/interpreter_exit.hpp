// Whether this thread may still release interpreter objects.
//
// At exit the interpreter ends a daemon thread that asks for the
// interpreter lock back by unwinding its stack (a forced unwind). The frames
// of a lorvex call on that stack must not release their references on the
// way: the thread holds no lock, and the main thread is tearing the
// interpreter down. The process is ending, so those references are simply
// left behind.
#pragma once

#include "boundary/python.hpp"

namespace lorvex {

[[nodiscard]] inline bool may_release_references() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    const bool finalizing = Py_IsFinalizing() != 0;
#else
    const bool finalizing = _Py_IsFinalizing() != 0;
#endif
    // While the interpreter finalizes, only the finalizing thread holds
    // (or, without the GIL, is attached to) the interpreter.
    return !finalizing || PyGILState_Check() != 0;
}

// Drops one reference, or leaves it behind on a thread being ended at exit.
inline void release_reference(PyObject* object) noexcept {
    if (may_release_references()) [[likely]]
        Py_DECREF(object);
}

}  // namespace lorvex
