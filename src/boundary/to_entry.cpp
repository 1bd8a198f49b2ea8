#include "boundary/conversion.hpp"
#include "boundary/temporaries.hpp"

namespace lorvex {
namespace {

// The reported length is only a hint for reserving room: a __len__ that
// fails or lies changes nothing about what is read.
std::uint64_t length_hint(PyObject* object) {
    const Py_ssize_t length = PySequence_Size(object);
    if (length < 0) {
        (void)fetch_error();
        return 0;
    }
    return static_cast<std::uint64_t>(length);
}

bool releases_quietly(PyObject* iterator) noexcept {
    const PyTypeObject* type = Py_TYPE(iterator);
    return type == &PySeqIter_Type || type == &PyListIter_Type || type == &PyTupleIter_Type ||
           type == &PyUnicodeIter_Type;
}

// How for_each_item treats an item of an exact list while it is converted.
enum class Hold {
    // Converting a row can run Python code that mutates the list, so the
    // row is kept alive by a reference of our own.
    reference,
    // Converting a cell runs no Python code (a flag test, then the str's own
    // UTF-8), so the list's reference is enough and no count is touched.
    none,
};

// Calls `convert(item)` for each item, in iteration order, until it fails.
// Exact lists and tuples are read in place, re-reading the size at every
// step exactly as their own iterators would.
template <Hold hold, class Convert>
Status for_each_item(PyObject* sequence, Convert&& convert) {
    if (PyList_CheckExact(sequence)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sequence); ++i) {
            if constexpr (hold == Hold::reference) {
                auto item = py::OwnedRef::share(PyList_GET_ITEM(sequence, i));
                Status converted = convert(item.get());
                // If the list let go of the row meanwhile, ours is the last
                // reference: it waits for the end of the call like any other.
                if (Py_REFCNT(item.get()) == 1) temporaries::keep(std::move(item));
                if (!converted) return converted;
            } else {
                if (Status converted = convert(PyList_GET_ITEM(sequence, i)); !converted) return converted;
            }
        }
        return {};
    }
    if (PyTuple_CheckExact(sequence)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(sequence); ++i) {
            if (Status converted = convert(PyTuple_GET_ITEM(sequence, i)); !converted) return converted;
        }
        return {};
    }
    // The iterator and the items it yields are the call's temporaries: they
    // outlive the conversion, so that no finalizer runs half-way through it.
    // Those whose release can run no code go at once: an exact str, and the
    // interpreter's own iterators (what they refer to stays alive anyway).
    auto iterator = py::OwnedRef::steal(PyObject_GetIter(sequence));
    if (!iterator) return fetch_error();
    PyObject* const items = iterator.get();
    if (!releases_quietly(items)) temporaries::keep(std::move(iterator));
    for (;;) {
        auto item = py::OwnedRef::steal(PyIter_Next(items));
        if (!item) break;
        PyObject* const object = item.get();
        if (!PyUnicode_CheckExact(object)) temporaries::keep(std::move(item));
        if (Status converted = convert(object); !converted) return converted;
    }
    if (auto error = take_error()) return std::move(*error);
    return {};
}

// Everything but plain ASCII: a str subclass, other text, or not a str.
[[gnu::noinline]] Status to_other_text_cell(PyObject* object, store::EntryBuilder& builder) {
    if (!PyUnicode_Check(object)) return ErrorValue::conversion_failure(object, text_target);
    if (PyUnicode_IS_READY(object) && PyUnicode_IS_ASCII(object)) {
        builder.add_cell(
            {static_cast<const char*>(PyUnicode_DATA(object)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(object))},
            true);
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
    if (PyUnicode_CheckExact(object) && PyUnicode_IS_READY(object) && PyUnicode_IS_ASCII(object)) [[likely]] {
        builder.add_cell(
            {static_cast<const char*>(PyUnicode_DATA(object)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(object))},
            true);
        return {};
    }
    return to_other_text_cell(object, builder);
}

}  // namespace

Status to_text_cell(PyObject* object, store::EntryBuilder& builder) { return to_cell(object, builder); }

Status to_text_row(PyObject* object, store::EntryBuilder& builder) {
    if (!PySequence_Check(object)) return ErrorValue::conversion_failure(object, sequence_target);
    builder.begin_row(length_hint(object));
    if (Status cells = for_each_item<Hold::none>(object, [&](PyObject* cell) { return to_cell(cell, builder); });
        !cells)
        return cells;
    builder.end_row();
    return {};
}

Result<store::Entry> to_entry(PyObject* object) {
    if (!PySequence_Check(object)) return ErrorValue::conversion_failure(object, sequence_target);
    store::EntryBuilder builder(length_hint(object));
    if (Status rows = for_each_item<Hold::reference>(object, [&](PyObject* row) { return to_text_row(row, builder); });
        !rows)
        return rows.take_error();
    return builder.finish();
}

}  // namespace lorvex
