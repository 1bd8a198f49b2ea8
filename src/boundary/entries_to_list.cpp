// Large results are built without the collector walking them half-built.
//
// Up to 3.11 a collection can start at any allocation of a container, so
// the collections that a large result's own new lists trigger would walk
// the part of the result built so far again and again: with results of
// 10^5 entries that was most of the time a read took. Worse, each of those
// collections advances the collector's generation counts, so that right
// after the call the collector would promote the new result through one or
// two more full walks of it, more or fewer depending on where the counts
// happened to stand.
//
// So once a result has made enough lists for this to matter, and the
// collector is enabled, the collector is paused until the result is built:
// while it is paused no Python code can run (building lists and str runs
// none, the interpreter lock is held throughout, and it is resumed before a
// failure is reported), so nobody can see it paused. Afterwards the result
// meets one ordinary collection, as any new lists do, and as on 3.12 and
// later, where collections start only at the interpreter's own check
// points and nothing needs doing here. Where the collector cannot be paused
// without running Python code (3.8 and 3.9 before the gc module is first
// imported), each list is instead untracked as it is made (PyList_New gives
// it tracked) and all are tracked exactly once when the result is complete:
// the collections still run, but see none of it. A result abandoned by a
// failure is then released untracked, which list_dealloc handles, and never
// tracked (tracking an object twice ends the process).
//
// Small results (a page) and reads with the collector disabled skip all of
// this. Either way the collector keeps its state, thresholds and callbacks
// as the caller left them, and every list handed over is tracked like any
// other. On a free-threaded build (3.13t) pausing would be seen by other
// threads, and nothing is needed there anyway.
#include <cstring>
#include <optional>
#include <utility>

#include "boundary/pending_error.hpp"
#include "boundary/results.hpp"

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

#if PY_VERSION_HEX < 0x030A0000
// The gc module's own switches, called as the C functions they are, so
// that no Python code runs. Looked up once the module has been imported
// (by anyone); null until then, or if they are not the interpreter's own.
struct GcSwitches {
    PyCFunction isenabled = nullptr;
    PyCFunction disable = nullptr;
    PyCFunction enable = nullptr;
    PyObject* module = nullptr;  // kept for the life of the process
};

PyCFunction switch_named(PyObject* module, const char* name) {
    auto function = py::OwnedRef::steal(PyObject_GetAttrString(module, name));
    if (!function || !PyCFunction_Check(function.get()) || (PyCFunction_GET_FLAGS(function.get()) & METH_NOARGS) == 0) {
        PyErr_Clear();  // not the interpreter's own: hide instead of pausing
        return nullptr;
    }
    return PyCFunction_GET_FUNCTION(function.get());
}

const GcSwitches& gc_switches() {
    static GcSwitches found;
    if (found.module != nullptr) return found;
    auto name = py::OwnedRef::steal(PyUnicode_InternFromString("gc"));
    auto module = py::OwnedRef::steal(name ? PyImport_GetModule(name.get()) : nullptr);
    if (!module) {
        PyErr_Clear();
        return found;
    }
    GcSwitches made{switch_named(module.get(), "isenabled"), switch_named(module.get(), "disable"),
                    switch_named(module.get(), "enable"), nullptr};
    if (made.isenabled != nullptr && made.disable != nullptr && made.enable != nullptr) {
        made.module = module.release();
        found = made;
    }
    return found;
}

bool call_switch(PyCFunction function, PyObject* module) {
    auto result = py::OwnedRef::steal(function(module, nullptr));
    if (!result) api_call_failed();
    return result.get() == Py_True;
}
#endif

// Whether the collector is enabled; nullopt when that cannot be learned
// without running Python code.
std::optional<bool> collector_enabled() {
#if PY_VERSION_HEX >= 0x030A0000
    return PyGC_IsEnabled() != 0;
#else
    const GcSwitches& gc = gc_switches();
    if (gc.module == nullptr) return std::nullopt;
    return call_switch(gc.isenabled, gc.module);
#endif
}

// Pauses an enabled collector; false when that cannot be done here.
bool pause_collector() {
#if PY_VERSION_HEX >= 0x030A0000
    (void)PyGC_Disable();
    return true;
#else
    const GcSwitches& gc = gc_switches();
    if (gc.module == nullptr) return false;
    (void)call_switch(gc.disable, gc.module);
    return true;
#endif
}

void resume_collector() noexcept {
#if PY_VERSION_HEX >= 0x030A0000
    (void)PyGC_Enable();
#else
    const GcSwitches& gc = gc_switches();
    Py_XDECREF(gc.enable(gc.module, nullptr));
#endif
}

// A new str, or null with the interpreter's error set.
PyObject* cell_to_str(store::TextCell cell) noexcept {
    const auto size = static_cast<Py_ssize_t>(cell.bytes.size());
    if (!cell.ascii) return PyUnicode_DecodeUTF8(cell.bytes.data(), size, nullptr);
    // Stored ASCII needs no decoding: one allocation and a copy.
    PyObject* text = PyUnicode_New(size, 127);
    if (text != nullptr && size != 0) std::memcpy(PyUnicode_DATA(text), cell.bytes.data(), cell.bytes.size());
    return text;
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
    ResultBuilder(const ResultBuilder&) = delete;
    ResultBuilder& operator=(const ResultBuilder&) = delete;
    ~ResultBuilder() {
        if (paused_) resume_collector();
    }

    void add_entry(store::EntryReader reader) {
        const std::uint64_t rows = reader.row_count();
        py::OwnedRef entry = new_list(rows);
        for (std::uint64_t r = 0; r < rows; ++r) {
            const std::uint64_t cells = reader.next_row();
            py::OwnedRef row = new_list(cells);
            for (std::uint64_t c = 0; c < cells; ++c) {
                PyObject* text = cell_to_str(reader.next_cell());
                if (text == nullptr) failed();
                PyList_SET_ITEM(row.get(), static_cast<Py_ssize_t>(c), text);
            }
            PyList_SET_ITEM(entry.get(), static_cast<Py_ssize_t>(r), row.release());
            if (collections_start_in_allocations && !decided_ && lists_made_ >= lists_before_hiding) [[unlikely]]
                decide(entry.get(), static_cast<Py_ssize_t>(r) + 1);
        }
        PyList_SET_ITEM(outer_.get(), entries_++, entry.release());
    }

    // Hands the complete result over, every list tracked, the collector as
    // it was.
    py::OwnedRef finish() noexcept {
        if (hidden_) for_each_list(outer_.get(), entries_, nullptr, 0, [](PyObject* list) { PyObject_GC_Track(list); });
        if (std::exchange(paused_, false)) resume_collector();
        return std::move(outer_);
    }

private:
    py::OwnedRef new_list(std::uint64_t size) {
        auto list = py::OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(size)));
        if (!list) failed();
        if (hidden_) PyObject_GC_UnTrack(list.get());
        ++lists_made_;
        return list;
    }

    // Reporting the failure runs Python code (the exception hook), which
    // must find the collector as the caller left it.
    [[noreturn]] void failed() {
        if (std::exchange(paused_, false)) resume_collector();
        api_call_failed();
    }

    // Decided once per result, when the collector is enabled: it is paused
    // from here on, or else what is built so far (complete entries, and the
    // current one up to `rows`) is hidden now, and what follows as it is made.
    void decide(PyObject* entry, Py_ssize_t rows) {
        decided_ = true;
        const std::optional<bool> enabled = collector_enabled();
        if (enabled == false) return;
        if (enabled == true && pause_collector()) {
            paused_ = true;
            return;
        }
        for_each_list(outer_.get(), entries_, entry, rows, [](PyObject* list) { PyObject_GC_UnTrack(list); });
        hidden_ = true;
    }

    // Set before outer_ is made, which reads them.
    std::uint64_t lists_made_ = 0;
    bool decided_ = false;
    bool hidden_ = false;
    bool paused_ = false;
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
