// Every method runs the same frame: guard, receiver check, borrow, bind,
// convert, store operation, result. The borrow is a scoped object, so it is
// given back on every way out, including a native failure. No entry point is
// noexcept: the interpreter may end the thread at exit by unwinding through
// it (see guard.hpp). The files each call passes through, in order:
// docs/design.md, "Following insert_data" and "Following get_show_data".
#include "module/methods.hpp"

#include <iterator>
#include <type_traits>
#include <utility>
#include <variant>

#include "boundary/conversion.hpp"
#include "boundary/errors.hpp"
#include "boundary/guard.hpp"
#include "boundary/borrow.hpp"
#include "module/database.hpp"

namespace lorvex {
namespace {

constexpr const char* insert_data_parameters[] = {"data_in"};
constexpr const char* get_show_data_parameters[] = {"page", "row_len"};
OnceCell insert_data_names[std::size(insert_data_parameters)];
OnceCell get_show_data_names[std::size(get_show_data_parameters)];
constexpr ArgumentSpec insert_data_spec{"Database", "insert_data", insert_data_parameters, 1, insert_data_names};
constexpr ArgumentSpec get_show_data_spec{"Database", "get_show_data", get_show_data_parameters, 2,
                                          get_show_data_names};

py::OwnedRef none() noexcept { return py::OwnedRef::share(Py_None); }

// The common frame: guard, receiver check, borrow in the method's access
// mode, then the method's own work with the borrow held until it returns or
// unwinds. `work` gets the object, and the call's temporaries when it takes
// them. A read whose work runs no Python code holds a NativeRead instead.
template <Access access, class Holding = Borrow<access>, class Work>
PyObject* method_frame(PyObject* self, Work&& work) {
    return guarded([&](ThreadState& thread, Temporaries& temporaries) -> Result<py::OwnedRef> {
        auto db = check_instance(self);
        if (!db) return db.take_error();
        const Holding borrow(thread, (*db)->borrow);
        if (!borrow.taken()) return Holding::refusal();
        if constexpr (std::is_invocable_v<Work&, DatabaseObject&, Temporaries&>)
            return work(**db, temporaries);
        else
            return work(**db);
    });
}

// `data` converted to an entry and stored.
Result<py::OwnedRef> store_converted(DatabaseObject& db, PyObject* data, Temporaries& temporaries) {
    auto entry = to_entry(db.entries, data, temporaries);
    if (!entry) return entry.take_error().label_argument_error("data_in");
    db.entries.insert_data(std::move(*entry));
    return none();
}

#ifdef Py_GIL_DISABLED
// The entry for `data`, stored. A plain table goes in without a builder.
Result<py::OwnedRef> store_table(DatabaseObject& db, PyObject* data, Temporaries& temporaries) {
    if (insert_plain_table(db.entries, data)) return none();
    return store_converted(db, data, temporaries);
}

// Without the interpreter lock, a table whose lists are not all free this
// instant, or that is not plain ASCII, is taken as it stands at one
// instant before the flag is taken again (snapshot_plain_table): waiting
// for a list's lock, whose holder may run Python code, never happens while
// this call holds the flag. Reading plain data runs no Python code, so no
// call can tell that the flag was let go between the two.
[[gnu::noinline]] PyObject* insert_data_framed(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames) {
    return guarded([&](ThreadState& thread, Temporaries& temporaries) -> Result<py::OwnedRef> {
        auto db = check_instance(self);
        if (!db) return db.take_error();
        PyObject* slots[1] = {};
        {
            const Borrow<Access::exclusive> borrow(thread, (*db)->borrow);
            if (!borrow.taken()) return borrow.refusal();
            if (Status bound = bind_arguments(insert_data_spec, args, nargs, kwnames, slots); !bound)
                return bound.take_error();
            if (!PyList_CheckExact(slots[0]) && !PyTuple_CheckExact(slots[0]))
                return store_table(**db, slots[0], temporaries);
            if (insert_plain_table((*db)->entries, slots[0])) return none();
        }
        auto snapshot = snapshot_plain_table(slots[0]);
        if (!snapshot) return snapshot.take_error().label_argument_error("data_in");
        PyObject* const data = *snapshot ? snapshot->get() : slots[0];
        // Released at the end of the call: a str subclass in it may have a
        // finalizer.
        if (*snapshot) temporaries.keep(std::move(*snapshot));
        const Borrow<Access::exclusive> borrow(thread, (*db)->borrow);
        if (!borrow.taken()) return borrow.refusal();
        return store_table(**db, data, temporaries);
    });
}
#else
[[gnu::noinline]] PyObject* insert_data_framed(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames) {
    return method_frame<Access::exclusive>(
        self, [&](DatabaseObject& db, Temporaries& temporaries) -> Result<py::OwnedRef> {
            PyObject* slots[1] = {};
            if (Status bound = bind_arguments(insert_data_spec, args, nargs, kwnames, slots); !bound)
                return bound.take_error();
            return store_converted(db, slots[0], temporaries);
        });
}
#endif

PyObject* insert_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // A plain table given by position is stored without running anything
    // (insert_plain_table): it needs no frame and no record of its borrow,
    // only a flag that no call holds. The frame is kept out of line
    // (insert_data_framed), so that this path saves no registers for it.
    if (DatabaseObject* const db = exact_database(self); db != nullptr && nargs == 1 && kwnames == nullptr) [[likely]] {
        const BorrowFlag::NativeWrite write(db->borrow);
        if (write.taken() && insert_plain_table(db->entries, args[0])) [[likely]]
            Py_RETURN_NONE;  // with no check for null, and none at all where None is immortal
    }
    return insert_data_framed(self, args, nargs, kwnames);
}

PyObject* get_all(PyObject* self, PyObject*) {
    return method_frame<Access::shared, NativeRead>(
        self, [](DatabaseObject& db) -> Result<py::OwnedRef> { return entries_to_list(db.entries.get_all()); });
}

// Kept out of line so that get_len's quick path sets up no frame.
[[gnu::noinline]] PyObject* get_len_framed(PyObject* self) {
    return method_frame<Access::shared, NativeRead>(
        self, [](DatabaseObject& db) -> Result<py::OwnedRef> { return count_to_int(db.entries.get_len()); });
}

// The int for a count could not be made: the failure is reported as a
// call's native failure. It needs nothing of the call, so that get_len's
// quick path keeps nothing for it across the making.
[[gnu::noinline, gnu::cold]] PyObject* count_failed() {
    return guarded([](ThreadState&, Temporaries&) -> Result<py::OwnedRef> { api_call_failed(); });
}

PyObject* get_len(PyObject* self, PyObject*) {
    // Counting runs no Python code, and the count is one value: a call that
    // meets no writer needs no borrow (BorrowFlag::holds_no_writer). The
    // frame is only for a refusal or a wait.
    if (DatabaseObject* const db = exact_database(self); db != nullptr && db->borrow.holds_no_writer()) [[likely]] {
        if (PyObject* count = new_count(db->entries.get_len())) [[likely]]
            return count;
        return count_failed();
    }
    return get_len_framed(self);
}

PyObject* clear_data(PyObject* self, PyObject*) {
    return method_frame<Access::exclusive>(self, [](DatabaseObject& db) -> Result<py::OwnedRef> {
        db.entries.clear_data();
        return none();
    });
}

PyObject* get_show_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto read = [&](DatabaseObject& db) -> Result<py::OwnedRef> {
        PyObject* slots[2] = {};
        if (Status bound = bind_arguments(get_show_data_spec, args, nargs, kwnames, slots); !bound)
            return bound.take_error();
        auto page = to_count(slots[0]);
        if (!page) return page.take_error().label_argument_error("page");
        auto row_len = to_count(slots[1]);
        if (!row_len) return row_len.take_error().label_argument_error("row_len");
        auto outcome = db.entries.get_show_data(*page, *row_len);
        if (auto* failure = std::get_if<store::RangeFailure>(&outcome)) panic(failure->message());
        return entries_to_list(std::get<store::EntryStore::Entries>(outcome));
    };
    // Two exact ints, in place, are bound and converted without Python code.
    if (nargs == 2 && kwnames == nullptr && PyLong_CheckExact(args[0]) && PyLong_CheckExact(args[1])) [[likely]]
        return method_frame<Access::shared, NativeRead>(self, read);
    return method_frame<Access::shared>(self, read);
}

template <class Function>
PyCFunction as_cfunction(Function* function) noexcept {
    // The flags tell the interpreter the real signature.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace

PyMethodDef database_methods[] = {
    {"insert_data", as_cfunction(insert_data), METH_FASTCALL | METH_KEYWORDS, ""},
    {"get_all", as_cfunction(get_all), METH_NOARGS, ""},
    {"get_len", as_cfunction(get_len), METH_NOARGS, ""},
    {"clear_data", as_cfunction(clear_data), METH_NOARGS, ""},
    {"get_show_data", as_cfunction(get_show_data), METH_FASTCALL | METH_KEYWORDS, ""},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace lorvex
