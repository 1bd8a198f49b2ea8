// The Database type: making and releasing an instance with its store and
// flag, the receiver check, and the type made once per process. Why:
// docs/design.md, "Objects made once" and "Borrows and threads".
#include "module/database.hpp"

#include <new>

#include "boundary/errors.hpp"
#include "boundary/guard.hpp"
#include "boundary/python.hpp"
#include "module/methods.hpp"

namespace lorvex {
OnceCell database_type_record;

namespace {

// The store lives inside the object, so it is constructed and destroyed by
// hand around the interpreter's allocation.
PyObject* database_new(PyTypeObject* subtype, PyObject*, PyObject*) {
    return guarded([&](ThreadState&, Temporaries&) -> Result<py::OwnedRef> {
        // PyType_FromSpec always fills tp_alloc; the fallback serves a type object that lacks one.
        allocfunc alloc = subtype->tp_alloc != nullptr ? subtype->tp_alloc : PyType_GenericAlloc;
        auto object = py::OwnedRef::steal(alloc(subtype, 0));
        if (!object) return fetch_error();
        auto* db = reinterpret_cast<DatabaseObject*>(object.get());
        new (&db->borrow) BorrowFlag();
        new (&db->entries) store::EntryStore();
        return object;
    });
}

// Guarded though nothing here fails today: tp_dealloc has no way to report a failure.
void database_dealloc(PyObject* self) {
    guarded_dealloc([&] {
        auto* db = reinterpret_cast<DatabaseObject*>(self);
        db->entries.~EntryStore();
        db->borrow.~BorrowFlag();
        PyTypeObject* type = Py_TYPE(self);
        type->tp_free(self);
        // Each instance holds a reference to its heap type.
        Py_DECREF(type);
    });
}
}  // namespace

PyTypeObject* make_database_type() {
    PyObject* type = database_type_record.get([] {
        PyType_Slot slots[] = {
            {Py_tp_base, &PyBaseObject_Type},
            {Py_tp_dealloc, reinterpret_cast<void*>(database_dealloc)},
            {Py_tp_methods, database_methods},
            {Py_tp_new, reinterpret_cast<void*>(database_new)},
            {0, nullptr},
        };
        PyType_Spec type_spec = {"builtins.Database", static_cast<int>(sizeof(DatabaseObject)), 0, Py_TPFLAGS_DEFAULT,
                                 slots};
        return PyType_FromSpec(&type_spec);
    });
    if (type == nullptr) [[unlikely]] {
        restore_error(fetch_error());
        PyErr_PrintEx(0);
        panic("An error occurred while initializing class Database");
    }
    return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace lorvex
