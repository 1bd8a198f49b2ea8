#include <cstring>

#include "boundary/conversion.hpp"

namespace lorvex {
namespace {

py::OwnedRef new_list(std::uint64_t size) {
    auto list = py::OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(size)));
    if (!list) api_call_failed();
    return list;
}

py::OwnedRef cell_to_str(store::TextCell cell) {
    const auto size = static_cast<Py_ssize_t>(cell.bytes.size());
    PyObject* text;
    if (cell.ascii) {
        // Stored ASCII needs no decoding: one allocation and a copy.
        text = PyUnicode_New(size, 127);
        if (text != nullptr && size != 0) std::memcpy(PyUnicode_DATA(text), cell.bytes.data(), cell.bytes.size());
    } else {
        text = PyUnicode_DecodeUTF8(cell.bytes.data(), size, nullptr);
    }
    if (text == nullptr) api_call_failed();
    return py::OwnedRef::steal(text);
}

// Every list is made at its final length and filled slot by slot; a list
// abandoned half-filled by a failure is still safe to release.
py::OwnedRef entry_to_list(const store::Entry& entry) {
    store::EntryReader reader(entry);
    const std::uint64_t rows = reader.row_count();
    auto entry_list = new_list(rows);
    for (std::uint64_t r = 0; r < rows; ++r) {
        const std::uint64_t cells = reader.next_row();
        auto row_list = new_list(cells);
        for (std::uint64_t c = 0; c < cells; ++c)
            PyList_SET_ITEM(row_list.get(), static_cast<Py_ssize_t>(c), cell_to_str(reader.next_cell()).release());
        PyList_SET_ITEM(entry_list.get(), static_cast<Py_ssize_t>(r), row_list.release());
    }
    return entry_list;
}

}  // namespace

py::OwnedRef entries_to_list(store::EntryStore::Entries entries) {
    auto outer = new_list(entries.size());
    Py_ssize_t i = 0;
    for (const store::Entry& entry : entries) PyList_SET_ITEM(outer.get(), i++, entry_to_list(entry).release());
    return outer;
}

}  // namespace lorvex
