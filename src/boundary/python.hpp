// The one place the interpreter's C API is included from.
//
// Including it here alone keeps PY_SSIZE_T_CLEAN defined before Python.h
// everywhere, and gives the kind of interpreter built for (with or without
// the interpreter lock) as one constant that code can branch on.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace lorvex {

// A build for an interpreter without the global interpreter lock: threads
// run Python code and native code side by side, so what the lock used to
// order (the borrow flags, lazily made objects, lists read in place) is
// ordered by the module itself.
#ifdef Py_GIL_DISABLED
inline constexpr bool free_threaded = true;
#else
inline constexpr bool free_threaded = false;
#endif

}  // namespace lorvex
