// The Database type: its instance record (the borrow flag beside the
// store), the type object, made once and never released, and the receiver
// check every method passes before touching the store. It cannot be
// subclassed, and its instances have no __dict__ and no weak references.
// Where it sits on a call's path: docs/design.md, "Following insert_data".
#pragma once

#include "boundary/errors.hpp"
#include "boundary/python.hpp"
#include "boundary/borrow.hpp"
#include "store/entry_store.hpp"

namespace lorvex {

// The interpreter allocates an instance as raw memory, so database_new
// constructs `borrow` and `entries` in place and database_dealloc destroys
// them; between calls the flag is free.
struct DatabaseObject {
    PyObject_HEAD
    // Which calls use the store now; refuses re-entrant use, and use by
    // another thread while a holder runs Python code (boundary/borrow.hpp).
    BorrowFlag borrow;
    store::EntryStore entries;
};

// Hidden, as everything of the module is, so that the methods' receiver
// check reads it directly rather than through the global offset table.
extern OnceCell database_type_record [[gnu::visibility("hidden")]];
[[nodiscard]] PyTypeObject* make_database_type();

// Borrowed; made on first use. Failing to make it is a native failure.
// Every method call asks, so the answer once made is read inline.
[[nodiscard]] inline PyTypeObject* database_type() {
    if (PyObject* type = database_type_record.kept()) [[likely]]
        return reinterpret_cast<PyTypeObject*>(type);
    return make_database_type();
}

// `object` as a Database when its type is exactly Database, else null: the
// check of the methods' frameless paths, which leave subtypes to the frame.
[[nodiscard]] inline DatabaseObject* exact_database(PyObject* object) noexcept {
    return database_type_record.holds(Py_TYPE(object)) ? reinterpret_cast<DatabaseObject*>(object) : nullptr;
}

// The receiver of a method. The methods' descriptors let only instances of
// Database through, and Database cannot be subclassed, so the failure is
// for a caller that goes round them.
[[nodiscard]] inline Result<DatabaseObject*> check_instance(PyObject* object) {
    if (DatabaseObject* const db = exact_database(object)) [[likely]]
        return db;
    return ErrorValue::conversion_failure(object, "Database");
}

}  // namespace lorvex
