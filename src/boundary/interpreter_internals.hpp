// The interpreter's headers, and everything lorvex reads of CPython beyond
// its stable C API, behind one door. Each item names the CPython file it
// mirrors and the versions it holds for; where a wrong guess would fail
// silently, module/interpreter_checks.cpp checks it against the running
// interpreter at import. A CPython newer than the ones checked is refused
// here, at compile time. Why each is read: docs/design.md, "The plain-table
// path", "Text that is not ASCII" and "Interpreter exit".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string_view>

#if PY_VERSION_HEX >= 0x03100000
#error "lorvex: the CPython details this module reads are checked up to 3.15; a newer CPython is not supported yet"
#endif
#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= 0x030E0000
#error "lorvex: of the free-threaded builds only 3.13t is checked and supported (3.14t and later are not yet)"
#endif

namespace lorvex::internals {

// The calling thread's interpreter record, without the check that it has
// one. Public from 3.13 (PyThreadState_GetUnchecked); before, the private
// name in Include/cpython/pystate.h.
[[nodiscard]] inline PyThreadState* thread_state_unchecked() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

// Whether the interpreter is finalizing. Public from 3.13 (Py_IsFinalizing);
// before, the private name in Include/cpython/pylifecycle.h.
[[nodiscard]] inline bool finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
// 3.12 only: whether `interpreter` is isolated (its own GIL or a refusal of
// single-phase modules), from the feature flags of
// Include/cpython/pystate.h (_PyInterpreterState_HasFeature).
[[nodiscard]] inline bool isolated_interpreter(PyInterpreterState* interpreter) noexcept {
    return _PyInterpreterState_HasFeature(interpreter, Py_RTFLAGS_MULTI_INTERP_EXTENSIONS) != 0;
}
#endif

// Where the characters of a compact ASCII str begin: right after its header
// (Include/cpython/unicodeobject.h, PyASCIIObject; the same on every
// version). PyUnicode_DATA gives the same pointer after asking the kind.
[[nodiscard]] inline void* ascii_characters(PyObject* text) noexcept {
    return reinterpret_cast<PyASCIIObject*>(text) + 1;
}

// The UTF-8 form the interpreter cached in a compact str once something
// asked for it, or an empty view with a null data pointer where there is
// none (PyCompactUnicodeObject's utf8 and utf8_length,
// Include/cpython/unicodeobject.h; 3.8 to 3.15). Read with the interpreter
// lock only: without it another thread may be making that form meanwhile.
[[nodiscard]] inline std::string_view cached_utf8(PyObject* text) noexcept {
    if (!PyUnicode_IS_COMPACT(text)) return {};
    const auto* compact = reinterpret_cast<const PyCompactUnicodeObject*>(text);
    if (compact->utf8 == nullptr) return {};
    return {compact->utf8, static_cast<std::size_t>(compact->utf8_length)};
}

// What one of the interpreter's own sequence iterators iterates, for the
// iterator types named in to_native.cpp (is_sequence_iterator): each is laid
// out as header, position, sequence (listiterobject and listreviterobject
// in Objects/listobject.c, tupleiterobject in Objects/tupleobject.c,
// seqiterobject in Objects/iterobject.c, unicodeiterobject in
// Objects/unicodeobject.c; 3.8 to 3.15). Checked at import.
struct SequenceIterator {
    PyObject_HEAD
    Py_ssize_t index;
    PyObject* sequence;
};
[[nodiscard]] inline PyObject* iterated_sequence(PyObject* iterator) noexcept {
    return reinterpret_cast<SequenceIterator*>(iterator)->sequence;
}

#ifdef Py_GIL_DISABLED
// An object's own mutex (ob_mutex, Include/object.h; PyMutex in
// Include/cpython/lock.h, 3.13t: one byte, its lowest bit "locked", the
// next "has parked waiters"). Taken if it is free this instant, keeping the
// parked bit, as PyMutex_Lock's own fast path does; never waits. The
// layout is asserted in interpreter_checks.cpp.
[[nodiscard]] inline bool try_lock_now(PyMutex& mutex) noexcept {
    constexpr std::uint8_t locked = 1;
    std::uint8_t bits = _Py_atomic_load_uint8_relaxed(&mutex._bits);
    return (bits & locked) == 0 && _Py_atomic_compare_exchange_uint8(&mutex._bits, &bits, bits | locked);
}
// The same, but only where no thread is parked waiting for it either.
[[nodiscard]] inline bool try_lock_unwaited(PyMutex& mutex) noexcept {
    std::uint8_t free = 0;  // neither held nor waited for
    return _Py_atomic_compare_exchange_uint8(&mutex._bits, &free, 1);
}
#endif

}  // namespace lorvex::internals

// 3.8 and 3.9: the cyclic collector's switch, reached through the
// interpreter's internal state (boundary/collector_switch.c, C because the
// internal headers are C only). From 3.10, PyGC_Enable and PyGC_Disable.
#if PY_VERSION_HEX < 0x030A0000
extern "C" int lorvex_collector_layout_matches(void) noexcept;
extern "C" int* lorvex_collector_switch(void) noexcept;
#endif
