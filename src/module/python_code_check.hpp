// A check, for test runs on free-threaded builds, that no thread runs
// Python code under a borrow not marked as running it, nor during an
// unrecorded read (docs/design.md, "Without the interpreter lock"). With
// LORVEX_CHECK_PYTHON_CODE=1 at import, a profile hook in every thread aborts
// with the Python function's name at the first breach; otherwise nothing is
// installed.
#pragma once

#include "boundary/errors.hpp"

namespace lorvex {

// Installs the hook if the environment asks for it.
[[nodiscard]] Status install_python_code_check();

}  // namespace lorvex
