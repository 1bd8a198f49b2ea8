// The Database type: its instance record, the type object, and the checks
// every method passes before touching the store.
#pragma once

#include <cstdint>

#include "boundary/result.hpp"
#include "store/entry_store.hpp"

namespace lorvex {

struct DatabaseObject {
    PyObject_HEAD
    // 0 free, -1 exclusively borrowed, n > 0 shared by n calls. Protected by
    // the interpreter lock; detects re-entrant or cross-thread overlap while
    // a call runs Python code, and refuses it instead of waiting.
    std::int64_t borrow_flag;
    store::EntryStore entries;
};

// Borrowed; made on first use. Failing to make it is a native failure.
[[nodiscard]] PyTypeObject* database_type();

[[nodiscard]] Result<DatabaseObject*> check_instance(PyObject* object);

}  // namespace lorvex
