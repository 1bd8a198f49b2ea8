// The panic exception: what a trapped native failure becomes in Python.
//
// One class per process, derived directly from BaseException so that an
// `except Exception` does not swallow it. It is made on first need and
// never released, and it is not placed in the lorvex module: Python code
// reaches it only through a caught instance.
#pragma once

#include <string>

#include "boundary/python.hpp"

namespace lorvex {

// Borrowed; made on first use and kept for the life of the process. Null
// with the interpreter's exception pending if it cannot be made.
[[nodiscard]] PyObject* panic_exception_type();

// Makes the panic exception pending with `message` as its only argument.
// If the interpreter cannot make the exception, its own error (normally
// MemoryError) is left pending instead. Not noexcept: making objects can run
// finalizers, and the interpreter may end this thread in one at exit.
void raise_panic_exception(const std::string& message);

}  // namespace lorvex
