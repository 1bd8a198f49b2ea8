// Whether this thread may still release interpreter objects.
//
// At exit the interpreter ends a daemon thread that asks for the
// interpreter lock back by unwinding its stack (a forced unwind). The frames
// of a lorvex call on that stack must not release, track or allocate
// anything on the way: the thread is not attached to the interpreter, and
// the main thread is tearing it down. The process is ending, so those
// references are simply left behind.
//
// The answer comes from state that the teardown cannot falsify. From 3.12
// on, the interpreter keeps each thread's own record in a thread-local that
// only the thread itself sets, and sets it only after it has taken the lock
// back; a thread being ended never got that far, so it finds none. Before
// 3.12 the record of the lock's holder is process-wide: while the runtime
// finalizes, no thread but the finalizing one ever holds the lock (the
// others are ended when they ask for it), and the finalizing flag is never
// cleared again in that process, so a thread may release exactly when it is
// not finalizing or when it is the holder, compared by the record that the
// thread's innermost call saw on entry. Neither answer asks the interpreter's
// thread-state key, which the teardown deletes and which subinterpreters
// switch off.
#pragma once

#include "boundary/python.hpp"
#include "boundary/thread_state.hpp"

namespace lorvex {

// The interpreter's record of the calling thread, or of the lock's holder
// before 3.12; called where the thread is known to be attached.
[[nodiscard]] inline const void* attached_thread() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

// Remembers, on entry to a call, which record the interpreter keeps for this
// thread while it is attached (needed before 3.12 only).
inline void note_attached(ThreadState& thread) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    thread.attached_as = attached_thread();
#else
    (void)thread;
#endif
}

#if PY_VERSION_HEX < 0x030C0000
// Out of line: it looks the thread's record up, which only exit needs.
[[nodiscard]] bool holds_lock_while_finalizing() noexcept;
#endif

[[nodiscard]] inline bool may_release_references() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return attached_thread() != nullptr;
#else
    if (_Py_IsFinalizing() == 0) [[likely]]
        return true;
    return holds_lock_while_finalizing();
#endif
}

// Drops one reference, or leaves it behind on a thread being ended at exit.
// Only for objects whose release runs no Python code (see temporaries.hpp).
inline void release_reference(PyObject* object) noexcept {
    if (may_release_references()) [[likely]]
        Py_DECREF(object);
}

}  // namespace lorvex
