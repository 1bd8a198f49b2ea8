// Stored entries to new nested lists of new str, counts to ints, and the
// collector paused or kept from half-built lists meanwhile. Why:
// docs/design.md, "The collector".

#include <optional>
#include <utility>

#include "boundary/conversion.hpp"
#include "boundary/errors.hpp"
#include "boundary/panic.hpp"
#include "store/copy_bytes.hpp"

// Results are built where no Python code can see them half-built: from
// lists made at their final lengths and filled slot by slot, with the
// collector paused up to 3.11 or each list untracked until it is whole
// (docs/design.md, "The collector").

namespace lorvex {
namespace {

#if PY_VERSION_HEX < 0x030C0000
constexpr bool collections_start_in_allocations = !free_threaded;
#else
constexpr bool collections_start_in_allocations = false;
#endif

#if PY_VERSION_HEX < 0x030A0000
// Whether the switch was found where it was looked for; checked at import.
bool switch_found = false;
#endif

// Whether an enabled collector was paused (it is then to be resumed).
bool pause_collector() {
#if PY_VERSION_HEX >= 0x030A0000
    return PyGC_Disable() != 0;
#else
    return std::exchange(*lorvex_collector_switch(), 0) != 0;
#endif
}

void resume_collector() noexcept {
#if PY_VERSION_HEX >= 0x030A0000
    (void)PyGC_Enable();
#else
    *lorvex_collector_switch() = 1;
#endif
}

// A new str, or null with the interpreter's error set. The cell knows its
// length and the kind of its widest character, so the str is made at its
// final size and kind and filled in one pass: stored ASCII by a copy, other
// text decoded straight into it.
[[gnu::noinline]] PyObject* other_text_to_str(store::TextCell cell) noexcept {
    PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(cell.length),
                                   static_cast<Py_UCS4>(store::max_code_point(cell.kind)));
    if (text != nullptr) store::decode_utf8(cell.bytes, cell.kind, PyUnicode_DATA(text));
    return text;
}

inline PyObject* cell_to_str(store::TextCell cell) noexcept {
    if (cell.kind != store::TextKind::ascii) [[unlikely]]
        return other_text_to_str(cell);
    PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(cell.bytes.size()), 127);
    // A new str of ASCII is always the compact kind, its text right after
    // its header: no need to ask which kind it is.
    if (text != nullptr)
        store::copy_bytes(internals::ascii_characters(text), cell.bytes.data(), cell.bytes.size());
    return text;
}

// Whether collections can start while a read runs with the collector as it
// is now: up to 3.11 when it could not be paused (3.8 and 3.9 if the
// collector's switch was not where it was looked for), and always on a free-threaded build, where any
// thread may start one.
bool pausable() noexcept {
#if PY_VERSION_HEX < 0x030A0000
    return switch_found;
#else
    return true;
#endif
}

// One result, built list by list at final lengths and filled slot by slot.
class ResultBuilder {
public:
    explicit ResultBuilder(std::uint64_t entries) {
        if constexpr (collections_start_in_allocations) {
            if (pausable())
                paused_ = pause_collector();
            else
                hidden_ = true;
        }
        outer_ = py::OwnedRef::steal(new_list(entries));
    }
    ResultBuilder(const ResultBuilder&) = delete;
    ResultBuilder& operator=(const ResultBuilder&) = delete;
    // Reached with the collector paused only while a native failure unwinds
    // past the builder, with the interpreter lock held.
    ~ResultBuilder() {
        if (paused_) resume_collector();
    }

    // Each list goes into its slot the moment it is made, so that the
    // outer list owns everything made so far and a failure releases it all
    // at once; no collection looks meanwhile (see the constructor).
    void add_entry(store::EntryReader reader) {
        const std::uint64_t rows = reader.row_count();
        PyObject* const entry = new_list(rows);
        PyList_SET_ITEM(outer_.get(), entries_++, entry);
        for (std::uint64_t r = 0; r < rows; ++r) {
            const std::uint64_t cells = reader.next_row();
            PyObject* const row = new_list(cells);
            PyList_SET_ITEM(entry, static_cast<Py_ssize_t>(r), row);
            for (std::uint64_t c = 0; c < cells; ++c) {
                PyObject* text = cell_to_str(reader.next_cell());
                if (text == nullptr) failed();
                PyList_SET_ITEM(row, static_cast<Py_ssize_t>(c), text);
            }
            whole(row);
        }
        whole(entry);
    }

    // Hands the complete result over, every list tracked, the collector as
    // it was.
    py::OwnedRef finish() noexcept {
        whole(outer_.get());
        if (std::exchange(paused_, false)) resume_collector();
        return std::move(outer_);
    }

private:
    // A new list of `size` empty slots, for the caller to put where its
    // release follows the result's.
    PyObject* new_list(std::uint64_t size) {
        PyObject* const list = PyList_New(static_cast<Py_ssize_t>(size));
        if (list == nullptr) failed();
        if (hidden_) PyObject_GC_UnTrack(list);
        return list;
    }

    void whole(PyObject* list) const noexcept {
        if (hidden_) PyObject_GC_Track(list);
    }

    // Reporting the failure runs Python code (the exception hook), which
    // must find neither a half-built list nor a paused collector.
    [[noreturn]] void failed() {
        outer_ = py::OwnedRef();
        if (std::exchange(paused_, false)) resume_collector();
        api_call_failed();
    }

    bool paused_ = false;
    // Each list is out of the collector's sight until it is whole.
    bool hidden_ = free_threaded;
    py::OwnedRef outer_;
    Py_ssize_t entries_ = 0;
};

}  // namespace

#if PY_VERSION_HEX < 0x030A0000
void find_collector_switches() noexcept {
    if (!switch_found) switch_found = lorvex_collector_layout_matches() != 0;
}
#else
void find_collector_switches() noexcept {}
#endif

py::OwnedRef entries_to_list(store::EntryStore::Entries entries) {
    ResultBuilder result(entries.size());
    for (const store::StoredEntry entry : entries) result.add_entry(store::EntryReader(entry));
    return result.finish();
}

}  // namespace lorvex

namespace lorvex {

py::OwnedRef count_to_int(std::uint64_t count) {
    auto number = py::OwnedRef::steal(new_count(count));
    if (!number) api_call_failed();
    return number;
}

}  // namespace lorvex
