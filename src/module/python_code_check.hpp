// A check, for test runs on free-threaded builds, that no thread runs
// Python code under a borrow not marked as running it, nor during an
// unrecorded read (docs/design.md, "Without the interpreter lock"). Only
// the test variant of the module has it (CMake's LORVEX_PYTHON_CODE_CHECK):
// there a profile hook in every thread aborts with the Python function's
// name at the first breach. The shipped module installs nothing.
#pragma once

#include "boundary/errors.hpp"

namespace lorvex {

// Installs the hook if the environment asks for it.
[[nodiscard]] Status install_python_code_check();

}  // namespace lorvex
