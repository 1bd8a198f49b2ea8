// An object's own lock, held for a short native step.
//
// Free-threaded builds give each object a lock that the interpreter's own
// methods take for every change of a list; holding it while reading the
// list's items in place keeps the list still under the reader. With the
// interpreter lock nothing else can run meanwhile, and this does nothing.
//
// The interpreter's own methods hold it while they run Python code (a sort's
// key, a repr of an item, an item's __eq__), so a call that holds a borrow
// never just waits for it: it takes the lock if it is free, and otherwise
// waits counted as running Python code (running_python.hpp), so that other
// calls meeting its borrow fail at once as they would if it ran that code
// itself. Only a lock still held after a short while is waited for so:
// native holders let go within it. Once taken, the lock is never held across Python code, nor across
// anything that takes another object's lock. Waiting for it is detached from
// the interpreter, and the interpreter may end the thread at exit there; so
// the constructor is not noexcept.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include "boundary/python.hpp"
#include "boundary/running_python.hpp"

namespace lorvex {

class ObjectLock {
public:
#ifdef Py_GIL_DISABLED
    explicit ObjectLock(PyObject* object) : object_(object) {
        if (try_lock(object->ob_mutex)) [[likely]]
            return;
        const RunningPython waiting;
        section_.emplace();
        PyCriticalSection_Begin(&*section_, object);
    }
    ~ObjectLock() {
        if (section_)
            PyCriticalSection_End(&*section_);
        else
            PyMutex_Unlock(&object_->ob_mutex);
    }
#else
    explicit ObjectLock(PyObject*) noexcept {}
#endif
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

private:
#ifdef Py_GIL_DISABLED
    // The interpreter's own methods hold the lock for nanoseconds while
    // they do native work (an append, a store of an item), longer only when
    // the system takes the processor from them meanwhile: two milliseconds
    // of looking again tell those from a holder that runs Python code.
    static bool try_lock(PyMutex& mutex) noexcept {
        constexpr auto patience = std::chrono::milliseconds(2);
        constexpr std::uint8_t locked = 1;  // the mutex's own bit; the other tells of parked waiters
        std::chrono::steady_clock::time_point until{};
        for (unsigned turn = 0;; ++turn) {
            std::uint8_t bits = _Py_atomic_load_uint8_relaxed(&mutex._bits);
            if ((bits & locked) == 0 && _Py_atomic_compare_exchange_uint8(&mutex._bits, &bits, bits | locked))
                return true;
            if (turn == 0) {
                until = std::chrono::steady_clock::now() + patience;
            } else if (std::chrono::steady_clock::now() >= until) {
                return false;
            }
            std::this_thread::yield();
        }
    }

    PyObject* object_;
    // Taken through a critical section only after waiting: the thread may
    // hold the lock itself in an enclosing one (the list's own method that
    // called back), which the interpreter then lets go while it waits.
    std::optional<PyCriticalSection> section_;
#endif
};

}  // namespace lorvex
