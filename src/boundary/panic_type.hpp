// The panic exception class: what a trapped native failure becomes in Python.
#pragma once

#include "boundary/python.hpp"

namespace lorvex {

// Borrowed; made on first use and kept for the life of the process. Null
// with the interpreter's exception pending if it cannot be made.
[[nodiscard]] PyObject* panic_exception_type();

}  // namespace lorvex
