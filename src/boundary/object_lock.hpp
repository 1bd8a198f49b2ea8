// An object's own lock, held for a short native step.
//
// Free-threaded builds give each object a lock that the interpreter's own
// methods take for every change of a list; holding it while reading the
// list's items in place keeps the list still under the reader. With the
// interpreter lock nothing else can run meanwhile, and this does nothing.
//
// It is never held across Python code, nor across anything that takes
// another object's lock: waiting for that one lets this one go meanwhile.
// Taking it may wait, detached from the interpreter, and the interpreter
// may end the thread at exit there; so the constructor is not noexcept.
#pragma once

#include "boundary/python.hpp"

namespace lorvex {

class ObjectLock {
public:
#ifdef Py_GIL_DISABLED
    explicit ObjectLock(PyObject* object) { PyCriticalSection_Begin(&section_, object); }
    ~ObjectLock() { PyCriticalSection_End(&section_); }
#else
    explicit ObjectLock(PyObject*) noexcept {}
#endif
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

private:
#ifdef Py_GIL_DISABLED
    PyCriticalSection section_;
#endif
};

}  // namespace lorvex
