// Large results are built out of the collector's sight and shown to it
// once, whole, when they are complete.
//
// Up to 3.11 a collection can start at any allocation of a container, so
// the collections that a large result's own new lists trigger would walk
// the part of the result built so far again and again: with results of
// 10^5 entries that was most of the time a read took. So once a result has
// made enough lists for that to matter, and the collector is enabled, every
// list made so far is untracked, the later ones are untracked as soon as
// they are made (PyList_New gives them tracked), and all are tracked exactly
// once when the result is complete. The collections still run as often as
// they would; they just no longer see the half-built result. A result
// abandoned by a failure is released untracked, which list_dealloc handles,
// and never tracked (tracking an object twice ends the process). Small
// results (a page) and reads with the collector disabled skip all of it.
//
// From 3.12 on, collections start only at the interpreter's own check
// points, never inside this call, so lists are left as PyList_New makes
// them. Nothing else is touched on any version: the collector keeps its
// state, thresholds and callbacks, and every list handed over is tracked
// like any other. (Pausing the collector instead would need 3.10, and on a
// free-threaded build would be seen by every other thread.)
#include <cstring>

#include "boundary/conversion.hpp"

namespace lorvex {
namespace {

#if PY_VERSION_HEX < 0x030C0000
constexpr bool collections_start_in_allocations = true;
#else
constexpr bool collections_start_in_allocations = false;
#endif

// Lists a result makes before hiding it is worth the trouble: the few
// collections it can meet until then see little of it.
constexpr std::uint64_t lists_before_hiding = 2048;

bool collector_enabled() {
#if PY_VERSION_HEX >= 0x030A0000
    return PyGC_IsEnabled() != 0;
#else
    auto gc = py::OwnedRef::steal(PyImport_ImportModule("gc"));
    if (!gc) api_call_failed();
    auto enabled = py::OwnedRef::steal(PyObject_CallMethod(gc.get(), "isenabled", nullptr));
    if (!enabled) api_call_failed();
    return enabled.get() == Py_True;
#endif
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

// Calls `visit` on every list of a result whose first `entries` entries are
// complete, plus the `rows` first rows of `entry` when it is given.
template <class Visit>
void for_each_list(PyObject* outer, Py_ssize_t entries, PyObject* entry, Py_ssize_t rows, Visit&& visit) {
    auto visit_entry = [&](PyObject* e, Py_ssize_t n) {
        for (Py_ssize_t r = 0; r < n; ++r) visit(PyList_GET_ITEM(e, r));
        visit(e);
    };
    for (Py_ssize_t i = 0; i < entries; ++i) {
        PyObject* e = PyList_GET_ITEM(outer, i);
        visit_entry(e, PyList_GET_SIZE(e));
    }
    if (entry != nullptr) visit_entry(entry, rows);
    visit(outer);
}

// One result, built list by list at final lengths and filled slot by slot;
// a list abandoned half-filled by a failure is still safe to release.
class ResultBuilder {
public:
    explicit ResultBuilder(std::uint64_t entries) : outer_(new_list(entries)) {}

    void add_entry(store::EntryReader reader) {
        const std::uint64_t rows = reader.row_count();
        py::OwnedRef entry = new_list(rows);
        for (std::uint64_t r = 0; r < rows; ++r) {
            const std::uint64_t cells = reader.next_row();
            py::OwnedRef row = new_list(cells);
            for (std::uint64_t c = 0; c < cells; ++c)
                PyList_SET_ITEM(row.get(), static_cast<Py_ssize_t>(c), cell_to_str(reader.next_cell()).release());
            PyList_SET_ITEM(entry.get(), static_cast<Py_ssize_t>(r), row.release());
            if (collections_start_in_allocations && !decided_ && lists_made_ >= lists_before_hiding) [[unlikely]]
                decide(entry.get(), static_cast<Py_ssize_t>(r) + 1);
        }
        PyList_SET_ITEM(outer_.get(), entries_++, entry.release());
    }

    // Hands the complete result over, every list tracked.
    py::OwnedRef finish() noexcept {
        if (hidden_)
            for_each_list(outer_.get(), entries_, nullptr, 0, [](PyObject* list) { PyObject_GC_Track(list); });
        return std::move(outer_);
    }

private:
    py::OwnedRef new_list(std::uint64_t size) {
        auto list = py::OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(size)));
        if (!list) api_call_failed();
        if (hidden_) PyObject_GC_UnTrack(list.get());
        ++lists_made_;
        return list;
    }

    // Decided once per result: with the collector enabled, what is built so
    // far (complete entries, and the current one up to `rows`) is hidden
    // now, and what follows as it is made.
    void decide(PyObject* entry, Py_ssize_t rows) {
        decided_ = true;
        if (!collector_enabled()) return;
        for_each_list(outer_.get(), entries_, entry, rows, [](PyObject* list) { PyObject_GC_UnTrack(list); });
        hidden_ = true;
    }

    // Set before outer_ is made, which reads them.
    std::uint64_t lists_made_ = 0;
    bool decided_ = false;
    bool hidden_ = false;
    py::OwnedRef outer_;
    Py_ssize_t entries_ = 0;
};

}  // namespace

py::OwnedRef entries_to_list(store::EntryStore::Entries entries) {
    ResultBuilder result(entries.size());
    for (const store::StoredEntry entry : entries) result.add_entry(store::EntryReader(entry));
    return result.finish();
}

}  // namespace lorvex
