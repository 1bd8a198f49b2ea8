// A check, for test runs on free-threaded builds, of the rule that keeps
// waiting bounded: no thread runs Python code while it holds a borrow that
// is not counted as running Python code (borrow_flag.hpp), nor during a read
// that is not recorded on its flag. Another thread would wait for such a
// holder as long as its Python code runs, where the GIL build would have
// failed it at once.
//
// With LORVEX_CHECK_PYTHON_CODE=1 in the environment when lorvex is imported,
// a profile hook is installed in every thread, present and future, and the
// process aborts with a message naming the Python function at the first
// breach. Elsewhere, and without the setting, nothing is installed.
#pragma once

#include "boundary/errors.hpp"

namespace lorvex {

// Installs the hook if the environment asks for it.
[[nodiscard]] Status install_python_code_check();

}  // namespace lorvex
