// The interpreter's private details that the module reads, checked against
// the running interpreter when the module is imported, wherever a wrong
// guess would go unnoticed: a misread field gives no error, only a wrong
// pointer. The versions whose details have been checked are the only ones
// the module builds for (interpreter_checks.cpp).
#pragma once

#include "boundary/errors.hpp"

namespace lorvex {

// A SystemError naming the detail that is not as this build reads it, or
// the interpreter's MemoryError when a check could not make its objects.
[[nodiscard]] Status check_interpreter_details();

}  // namespace lorvex
