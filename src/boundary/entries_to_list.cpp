// Results are built out of the collector's sight and shown to it once,
// whole, when they are complete.
//
// Up to 3.11 a collection can start at any allocation of a container, so
// each collection that the result's own new lists trigger would walk the
// part of the result built so far: with results of 10^5 entries that is
// most of the time a read takes. Each list is therefore untracked as soon
// as it is made (PyList_New gives it tracked) and tracked exactly once when
// the whole result is built; the collections still run as often as they
// would, but no longer see the half-built result. A result abandoned by a
// failure is released untracked, which list_dealloc handles, and never
// tracked (tracking an object twice ends the process). Nothing else is
// touched: the collector stays enabled, with its thresholds and callbacks,
// and every list handed over is tracked like any other. Untracking works
// the same on every supported version, including free-threaded builds,
// where pausing the collector would be seen by every other thread.
#include <cstring>

#include "boundary/conversion.hpp"

namespace lorvex {
namespace {

py::OwnedRef new_untracked_list(std::uint64_t size) {
    auto list = py::OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(size)));
    if (!list) api_call_failed();
    PyObject_GC_UnTrack(list.get());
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
py::OwnedRef entry_to_list(store::EntryReader reader) {
    const std::uint64_t rows = reader.row_count();
    auto entry_list = new_untracked_list(rows);
    for (std::uint64_t r = 0; r < rows; ++r) {
        const std::uint64_t cells = reader.next_row();
        auto row_list = new_untracked_list(cells);
        for (std::uint64_t c = 0; c < cells; ++c)
            PyList_SET_ITEM(row_list.get(), static_cast<Py_ssize_t>(c), cell_to_str(reader.next_cell()).release());
        PyList_SET_ITEM(entry_list.get(), static_cast<Py_ssize_t>(r), row_list.release());
    }
    return entry_list;
}

// Hands a complete result to the collector, each list once. Cannot fail.
void track_result(PyObject* outer) noexcept {
    const Py_ssize_t entries = PyList_GET_SIZE(outer);
    for (Py_ssize_t i = 0; i < entries; ++i) {
        PyObject* entry = PyList_GET_ITEM(outer, i);
        const Py_ssize_t rows = PyList_GET_SIZE(entry);
        for (Py_ssize_t r = 0; r < rows; ++r) PyObject_GC_Track(PyList_GET_ITEM(entry, r));
        PyObject_GC_Track(entry);
    }
    PyObject_GC_Track(outer);
}

}  // namespace

py::OwnedRef entries_to_list(store::EntryStore::Entries entries) {
    auto outer = new_untracked_list(entries.size());
    Py_ssize_t i = 0;
    for (const auto& entry : entries)
        PyList_SET_ITEM(outer.get(), i++, entry_to_list(store::EntryReader(entry)).release());
    track_result(outer.get());
    return outer;
}

}  // namespace lorvex
