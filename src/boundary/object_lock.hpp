// Objects' own locks on free-threaded builds, and the items of a list that
// another thread may change. Why: docs/design.md, "Objects' own locks".
#pragma once

#include <optional>

#include "boundary/borrow.hpp"
#include "boundary/python.hpp"

// An object's own lock, held for a short native step and never across
// Python code or another object's lock: taken at once if free, else waited
// for in a critical section, marked as running Python code, since its
// holder may be running some (a list's sort with a key). Only the general
// conversion, which runs Python code of the caller's objects anyway, holds
// a borrow while it takes one. With the interpreter lock it does nothing.
// The wait is where the interpreter may end the thread at exit, so the
// constructor is not noexcept.

namespace lorvex {

class ObjectLock {
public:
#ifdef Py_GIL_DISABLED
    explicit ObjectLock(PyObject* object) : object_(object) {
        if (internals::try_lock_now(object->ob_mutex)) [[likely]]
            return;
        const RunningPythonScope waiting;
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
    PyObject* object_;
    // Taken through a critical section only after waiting: the thread may
    // hold the lock itself in an enclosing one (the list's own method that
    // called back), which the interpreter then lets go while it waits.
    std::optional<PyCriticalSection> section_;
#endif
};

}  // namespace lorvex

// Items of a list that another thread may change: taken with a reference of
// their own, a read past the end being the list's end (design note,
// "Objects' own locks").

namespace lorvex {

// A strong reference to item `index` of the list, or none if the list has
// no such item (any more).
[[nodiscard]] inline py::OwnedRef list_item(PyObject* list, Py_ssize_t index) {
    if (index >= PyList_GET_SIZE(list)) return {};
#ifdef Py_GIL_DISABLED
    // Not PyList_GetItemRef, which may wait for the list's lock unmarked.
    const ObjectLock lock(list);
    if (index >= PyList_GET_SIZE(list)) return {};  // it shrank meanwhile: that is its end
    return py::OwnedRef::share(PyList_GET_ITEM(list, index));
#else
    return py::OwnedRef::share(PyList_GET_ITEM(list, index));
#endif
}

}  // namespace lorvex
