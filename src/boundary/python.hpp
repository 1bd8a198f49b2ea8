// The one place the interpreter's C API is included from.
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
