// data_in to an Entry.
//
// Every object the conversion obtains waits for the end of the call in the
// call's Temporaries, so that no finalizer runs while the call holds its
// borrow. Only what provably runs no code when freed goes at once: an exact
// str, and an exact list or tuple (or exact str) row that held only exact
// str. Exact lists and tuples are read in place, without an iterator.
#include "boundary/conversion.hpp"
#include "boundary/made_once.hpp"
#include "boundary/temporaries.hpp"

namespace lorvex {
namespace {

// A failed __len__ only means there is no hint, so its exception is
// dropped; but an interrupt raised there (KeyboardInterrupt, SystemExit:
// anything that is not an Exception) is the caller's, and ends the call.
[[gnu::noinline]] Result<std::uint64_t> unavailable_length() {
    ErrorValue error = fetch_error();  // a panic exception is resumed here
    if (!error.derives_from_exception()) return error;
    return std::uint64_t{0};
}

// The reported length is only a hint for reserving room: a __len__ that
// fails or lies changes nothing about what is read.
inline Result<std::uint64_t> length_hint(PyObject* object) {
    const Py_ssize_t length = PySequence_Size(object);
    if (length >= 0) [[likely]]
        return static_cast<std::uint64_t>(length);
    return unavailable_length();
}

// The interpreter's own sequence iterators let go of what they iterate when
// they run out, inside PyIter_Next. When that is not the object we asked to
// iterate (an __iter__ that returns iter() of something it made on the spot),
// it is kept as well, so that its release too waits for the end of the call.
// Each of them is laid out as header, position, sequence.
struct SequenceIterator {
    PyObject_HEAD
    Py_ssize_t index;
    PyObject* sequence;
};

// The iterator of an ASCII str has a type of its own from 3.12 on, which the
// interpreter does not export; it is found by making one.
MadeOnce ascii_iterator_type;

PyTypeObject* ascii_text_iterator_type() {
    PyObject* const type = ascii_iterator_type.get([] {
        const auto text = py::OwnedRef::steal(PyUnicode_FromStringAndSize("a", 1));
        const auto iterator = py::OwnedRef::steal(text ? PyObject_GetIter(text.get()) : nullptr);
        if (!iterator) return static_cast<PyObject*>(nullptr);
        return py::OwnedRef::share(reinterpret_cast<PyObject*>(Py_TYPE(iterator.get()))).release();
    });
    if (type == nullptr) {
        PyErr_Clear();  // out of memory: no iterator of that type is about either
        return &PyUnicodeIter_Type;
    }
    return reinterpret_cast<PyTypeObject*>(type);
}

bool is_sequence_iterator(PyTypeObject* type) {
    return type == &PyListIter_Type || type == &PyTupleIter_Type || type == &PySeqIter_Type ||
           type == &PyUnicodeIter_Type || type == &PyListRevIter_Type || type == ascii_text_iterator_type();
}

// Keeps `iterator` and, for one of the interpreter's own iterators over
// something other than `iterated`, what it iterates.
void keep_iterator(py::OwnedRef iterator, PyObject* iterated, Temporaries& temporaries) {
    PyObject* const object = iterator.get();
    temporaries.keep(std::move(iterator));
    if (!is_sequence_iterator(Py_TYPE(object))) return;
    PyObject* const sequence = reinterpret_cast<SequenceIterator*>(object)->sequence;
    if (sequence != nullptr && sequence != iterated) temporaries.keep(py::OwnedRef::share(sequence));
}

bool is_ascii_text(PyObject* object) noexcept {
    return PyUnicode_CheckExact(object) && PyUnicode_IS_READY(object) && PyUnicode_IS_ASCII(object);
}

void add_ascii(PyObject* text, store::EntryBuilder& builder) {
    builder.add_cell(
        {static_cast<const char*>(PyUnicode_DATA(text)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(text))}, true);
}

// Everything but plain ASCII: a str subclass, other text, or not a str.
[[gnu::noinline]] Status to_other_text_cell(PyObject* object, store::EntryBuilder& builder) {
    if (!PyUnicode_Check(object)) return ErrorValue::conversion_failure(object, text_target);
    if (PyUnicode_IS_READY(object) && PyUnicode_IS_ASCII(object)) {
        add_ascii(object, builder);
        return {};
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
    if (utf8 == nullptr) return fetch_error();
    builder.add_cell({utf8, static_cast<std::size_t>(size)}, false);
    return {};
}

// The common cell, an exact ASCII str, is its own UTF-8: it is copied
// straight from the str, in line with the loop over the row.
inline Status to_cell(PyObject* object, store::EntryBuilder& builder) {
    if (is_ascii_text(object)) [[likely]] {
        add_ascii(object, builder);
        return {};
    }
    return to_other_text_cell(object, builder);
}

// The cells of an exact list or tuple, read in place. Converting a cell
// runs no Python code, so the row cannot change under the loop. A cell that
// is not an exact str is kept: Python code that a later row runs may drop
// it from this row.
Status cells_in_place(PyObject* const* cells, Py_ssize_t count, store::EntryBuilder& builder,
                      Temporaries& temporaries, bool& inert) {
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* const cell = cells[i];
        if (is_ascii_text(cell)) [[likely]] {
            add_ascii(cell, builder);
            continue;
        }
        if (!PyUnicode_CheckExact(cell)) {
            inert = false;
            if (PyUnicode_Check(cell)) temporaries.keep(py::OwnedRef::share(cell));
        }
        if (Status converted = to_other_text_cell(cell, builder); !converted) return converted;
    }
    return {};
}

// Any other row, through its iterator. The iterator and every item that
// is not an exact str are kept; iterating an exact str gives exact str and
// holds nothing else, so nothing of it has to wait.
Status cells_by_iteration(PyObject* row, store::EntryBuilder& builder, Temporaries& temporaries, bool& inert) {
    auto iterator = py::OwnedRef::steal(PyObject_GetIter(row));
    if (!iterator) return fetch_error();
    PyObject* const items = iterator.get();
    if (!PyUnicode_CheckExact(row)) {
        inert = false;
        keep_iterator(std::move(iterator), row, temporaries);
    }
    for (;;) {
        auto item = py::OwnedRef::steal(PyIter_Next(items));
        if (!item) break;
        PyObject* const cell = item.get();
        if (!PyUnicode_CheckExact(cell)) {
            inert = false;
            temporaries.keep(std::move(item));
        }
        if (Status converted = to_cell(cell, builder); !converted) return converted;
    }
    if (auto error = take_error()) return std::move(*error);
    return {};
}

// One row. `inert` ends false unless the row is an exact list, tuple or str
// that held only exact str, whose release runs no code.
Status convert_row(PyObject* row, store::EntryBuilder& builder, Temporaries& temporaries, bool& inert) {
    if (!PySequence_Check(row)) return ErrorValue::conversion_failure(row, sequence_target);
    auto length = length_hint(row);
    if (!length) return length.take_error();
    builder.begin_row(*length);
    inert = true;
    Status cells;
    if (PyList_CheckExact(row)) {
        cells = cells_in_place(PySequence_Fast_ITEMS(row), PyList_GET_SIZE(row), builder, temporaries, inert);
    } else if (PyTuple_CheckExact(row)) {
        cells = cells_in_place(PySequence_Fast_ITEMS(row), PyTuple_GET_SIZE(row), builder, temporaries, inert);
    } else {
        cells = cells_by_iteration(row, builder, temporaries, inert);
        inert = inert && PyUnicode_CheckExact(row);
    }
    if (!cells) return cells;
    builder.end_row();
    return {};
}

// Rows whose own conversion runs no Python code.
bool read_in_place(PyObject* row) noexcept {
    return PyList_CheckExact(row) || PyTuple_CheckExact(row) || PyUnicode_CheckExact(row);
}

// The rows of an exact list or tuple, read in place, re-reading the size at
// every step exactly as their own iterators would: a row's Python code may
// change the list. A row whose conversion runs Python code is kept before
// it runs, since that code may drop the row from the list; any other row is
// kept afterwards unless it proved inert.
Status rows_in_place(PyObject* sequence, store::EntryBuilder& builder, Temporaries& temporaries) {
    const bool list = PyList_CheckExact(sequence);
    for (Py_ssize_t i = 0; i < (list ? PyList_GET_SIZE(sequence) : PyTuple_GET_SIZE(sequence)); ++i) {
        PyObject* const row = list ? PyList_GET_ITEM(sequence, i) : PyTuple_GET_ITEM(sequence, i);
        bool inert = false;
        if (!read_in_place(row)) temporaries.keep(py::OwnedRef::share(row));
        Status converted = convert_row(row, builder, temporaries, inert);
        if (read_in_place(row) && !inert) temporaries.keep(py::OwnedRef::share(row));
        if (!converted) return converted;
    }
    return {};
}

// The rows of any other sequence, through its iterator.
Status rows_by_iteration(PyObject* sequence, store::EntryBuilder& builder, Temporaries& temporaries) {
    auto iterator = py::OwnedRef::steal(PyObject_GetIter(sequence));
    if (!iterator) return fetch_error();
    PyObject* const items = iterator.get();
    if (!PyUnicode_CheckExact(sequence)) keep_iterator(std::move(iterator), sequence, temporaries);
    for (;;) {
        auto item = py::OwnedRef::steal(PyIter_Next(items));
        if (!item) break;
        PyObject* const row = item.get();
        bool inert = false;
        if (!read_in_place(row)) {
            temporaries.keep(std::move(item));
            if (Status converted = convert_row(row, builder, temporaries, inert); !converted) return converted;
            continue;
        }
        Status converted;
        try {
            converted = convert_row(row, builder, temporaries, inert);
        } catch (...) {
            temporaries.keep(std::move(item));  // not released while a failure unwinds
            throw;
        }
        if (!inert) temporaries.keep(std::move(item));
        if (!converted) return converted;
    }
    if (auto error = take_error()) return std::move(*error);
    return {};
}

}  // namespace

Status to_text_cell(PyObject* object, store::EntryBuilder& builder) { return to_cell(object, builder); }

Status to_text_row(PyObject* object, store::EntryBuilder& builder, Temporaries& temporaries) {
    bool inert = false;
    return convert_row(object, builder, temporaries, inert);
}

Result<store::Entry> to_entry(PyObject* object, Temporaries& temporaries) {
    if (!PySequence_Check(object)) return ErrorValue::conversion_failure(object, sequence_target);
    auto length = length_hint(object);
    if (!length) return length.take_error();
    store::EntryBuilder builder(*length);
    Status rows = PyList_CheckExact(object) || PyTuple_CheckExact(object)
                            ? rows_in_place(object, builder, temporaries)
                            : rows_by_iteration(object, builder, temporaries);
    if (!rows) return rows.take_error();
    return builder.finish();
}

}  // namespace lorvex
