#include "boundary/conversion.hpp"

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

// Calls `convert(item)` for each item, in iteration order, until it fails.
// Exact lists and tuples are read in place, re-reading the size at every
// step exactly as their own iterators would; each item is held while it is
// converted, since converting a row can run code that mutates the sequence.
template <class Convert>
Status for_each_item(PyObject* sequence, Convert&& convert) {
    if (PyList_CheckExact(sequence)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sequence); ++i) {
            const auto item = py::OwnedRef::share(PyList_GET_ITEM(sequence, i));
            if (Status converted = convert(item.get()); !converted) return converted;
        }
        return {};
    }
    if (PyTuple_CheckExact(sequence)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(sequence); ++i) {
            if (Status converted = convert(PyTuple_GET_ITEM(sequence, i)); !converted) return converted;
        }
        return {};
    }
    const auto iterator = py::OwnedRef::steal(PyObject_GetIter(sequence));
    if (!iterator) return fetch_error();
    for (;;) {
        const auto item = py::OwnedRef::steal(PyIter_Next(iterator.get()));
        if (!item) break;
        if (Status converted = convert(item.get()); !converted) return converted;
    }
    if (auto error = take_error()) return std::move(*error);
    return {};
}

}  // namespace

Status to_text_cell(PyObject* object, store::EntryBuilder& builder) {
    if (!PyUnicode_Check(object)) return ErrorValue::conversion_failure(object, text_target);
    if (PyUnicode_IS_READY(object) && PyUnicode_IS_ASCII(object)) {
        // ASCII text is its own UTF-8: copy it straight from the str.
        builder.add_cell({static_cast<const char*>(PyUnicode_DATA(object)),
                          static_cast<std::size_t>(PyUnicode_GET_LENGTH(object))},
                         true);
        return {};
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
    if (utf8 == nullptr) return fetch_error();
    builder.add_cell({utf8, static_cast<std::size_t>(size)}, false);
    return {};
}

Status to_text_row(PyObject* object, store::EntryBuilder& builder) {
    if (!PySequence_Check(object)) return ErrorValue::conversion_failure(object, sequence_target);
    builder.begin_row(length_hint(object));
    if (Status cells = for_each_item(object, [&](PyObject* cell) { return to_text_cell(cell, builder); }); !cells)
        return cells;
    builder.end_row();
    return {};
}

Result<store::Entry> to_entry(PyObject* object) {
    if (!PySequence_Check(object)) return ErrorValue::conversion_failure(object, sequence_target);
    store::EntryBuilder builder(length_hint(object));
    if (Status rows = for_each_item(object, [&](PyObject* row) { return to_text_row(row, builder); }); !rows)
        return rows.take_error();
    return builder.finish();
}

}  // namespace lorvex
