// The plain-table insert (insert_plain_table, see conversion.hpp): an exact
// list or tuple of exact lists or tuples of exact str, measured and then
// written straight into the store. Inline, so that the method's quick path
// makes no call for a table of ASCII text; text of other kinds goes on in
// store_mixed_table (to_native.cpp). Why: docs/design.md, "The plain-table
// path".
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "boundary/python.hpp"
#include "store/entry_store.hpp"
#include "store/packed_entry.hpp"

namespace lorvex {
namespace plain_table {

// A plain table is read twice, to measure it and then to write it; nothing
// may change it in between. With the interpreter lock nothing can; without
// it, the table and its list rows are locked for both readings: a list's
// own lock, taken only if it is free this instant (never waited for: its
// holder may be running Python code). A tuple needs none.
[[nodiscard]] inline bool try_lock_list(PyObject* list) noexcept {
#ifdef Py_GIL_DISABLED
    return internals::try_lock_unwaited(list->ob_mutex);
#else
    (void)list;
    return true;
#endif
}

inline void unlock_list(PyObject* list) noexcept {
#ifdef Py_GIL_DISABLED
    PyMutex_Unlock(&list->ob_mutex);
#else
    (void)list;
#endif
}

inline void unlock(PyObject* sequence) noexcept {
    if (PyList_CheckExact(sequence)) unlock_list(sequence);
}

// Measures and stores the rest of a plain table whose rows are plain and
// held still, from row r0, cell c0 on (a cell that is not compact ASCII),
// `size` bytes measured before it; false, with nothing stored, for a cell
// that is not plain text or a store without the memory.
[[nodiscard]] bool store_mixed(store::EntryStore& target, PyObject* const* rows, Py_ssize_t row_count, Py_ssize_t r0,
                               Py_ssize_t c0, std::size_t size) noexcept;

// A plain sequence's items, read in place: a list's under its own lock,
// taken here (try_lock_list); false, with nothing taken, for anything else or a
// list whose lock is not free.
[[nodiscard, gnu::always_inline]] inline bool hold(PyObject* sequence, PyObject* const*& items) noexcept {
    PyTypeObject* const type = Py_TYPE(sequence);
    if (type == &PyList_Type) [[likely]] {
        if (!try_lock_list(sequence)) return false;
        items = reinterpret_cast<PyListObject*>(sequence)->ob_item;
        return true;
    }
    if (type != &PyTuple_Type) return false;
    items = reinterpret_cast<PyTupleObject*>(sequence)->ob_item;
    return true;
}

// Gives back the locks of rows [0, held) and of the table.
inline void unlock_rows(PyObject* table, PyObject* const* rows, Py_ssize_t held) noexcept {
    if constexpr (!free_threaded) return;
    for (Py_ssize_t r = 0; r < held; ++r) unlock(rows[r]);
    unlock(table);
}

// Measures and stores a plain table, the table itself held still. Each
// row is checked (and, without the interpreter lock, locked) as it is
// measured: a row that is not plain, or whose lock is taken (by another
// thread, or by this reading, when a list is a row twice), ends it. A table
// of compact ASCII alone, the common one, needs no room for encoded text and
// no check of each cell's kind when it is written; the first other cell
// hands the rest to store_mixed.
[[nodiscard, gnu::always_inline]] inline bool store(store::EntryStore& target, PyObject* table,
                                                   PyObject* const* rows, Py_ssize_t row_count) noexcept {
    std::size_t size = store::packed_size::count(static_cast<std::uint64_t>(row_count));
    for (Py_ssize_t r = 0; r < row_count; ++r) {
        PyObject* const* cells = nullptr;
        if (!hold(rows[r], cells)) [[unlikely]] {
            unlock_rows(table, rows, r);
            return false;
        }
        const Py_ssize_t cell_count = Py_SIZE(rows[r]);
        size += store::packed_size::count(static_cast<std::uint64_t>(cell_count));
        for (Py_ssize_t c = 0; c < cell_count; ++c) {
            PyObject* const cell = cells[c];
            // An exact str with the compact ASCII marks is ready (the marks are
            // set when it is) and holds its characters right after its header.
            if (PyUnicode_CheckExact(cell) && PyUnicode_IS_COMPACT_ASCII(cell)) [[likely]] {
                size += store::packed_size::ascii_cell(static_cast<std::size_t>(PyUnicode_GET_LENGTH(cell)));
                continue;
            }
            bool stored = false;
            if (PyUnicode_CheckExact(cell)) {
                // The rows after this one are locked as store_mixed reads
                // them, here, before it does.
                Py_ssize_t held = r + 1;
                while (held < row_count && hold(rows[held], cells)) ++held;
                stored = held == row_count && store_mixed(target, rows, row_count, r, c, size);
                unlock_rows(table, rows, held);
            } else {
                unlock_rows(table, rows, r + 1);
            }
            return stored;
        }
    }
    try {
        target.insert_measured(size, [&](std::uint8_t* out) noexcept __attribute__((always_inline)) {
            store::PackedWriter writer(out);
            writer.count(static_cast<std::uint64_t>(row_count));
            for (Py_ssize_t r = 0; r < row_count; ++r) {
                PyObject* const row = rows[r];
                const bool list = PyList_CheckExact(row);
                PyObject* const* const cells = list ? reinterpret_cast<PyListObject*>(row)->ob_item
                                                    : reinterpret_cast<PyTupleObject*>(row)->ob_item;
                const Py_ssize_t cell_count = Py_SIZE(row);
                writer.count(static_cast<std::uint64_t>(cell_count));
                for (Py_ssize_t c = 0; c < cell_count; ++c) {
                    PyObject* const cell = cells[c];
                    writer.ascii_cell({static_cast<const char*>(internals::ascii_characters(cell)),
                                       static_cast<std::size_t>(PyUnicode_GET_LENGTH(cell))});
                }
                // Written: the row is not read again.
                if (list) unlock_list(row);
            }
        });
    } catch (const std::bad_alloc&) {
        unlock_rows(table, rows, row_count);
        return false;
    }
    unlock(table);
    return true;
}

}  // namespace plain_table

[[nodiscard, gnu::always_inline]] inline bool insert_plain_table(store::EntryStore& target, PyObject* object) noexcept {
    PyObject* const* rows = nullptr;
    if (!plain_table::hold(object, rows)) return false;
    return plain_table::store(target, object, rows, Py_SIZE(object));
}

}  // namespace lorvex
