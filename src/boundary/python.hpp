// The interpreter's objects as lorvex holds them: the build's threading
// model, owned references, whether this thread may still release them, and
// objects made once. Why each rule holds: docs/design.md, "Interpreter
// exit" and "Objects made once".
#pragma once

#include "boundary/interpreter_internals.hpp"

#include <atomic>
#include <utility>

// The interpreter's C API comes in through boundary/interpreter_internals.hpp
// only, so that PY_SSIZE_T_CLEAN is defined before Python.h everywhere.

namespace lorvex {

// A build for an interpreter without the global interpreter lock, as one
// constant that code can branch on (design note, "Without the interpreter lock").
#ifdef Py_GIL_DISABLED
inline constexpr bool free_threaded = true;
#else
inline constexpr bool free_threaded = false;
#endif

}  // namespace lorvex

// Whether this thread may still release interpreter objects: not when the
// interpreter is ending it at exit by unwinding its stack. Why the answer
// comes from these records and never from the thread-state key: design
// note, "Interpreter exit".

namespace lorvex {

// The interpreter's record of the calling thread, or of the lock's holder
// before 3.12; called where the thread is known to be attached.
[[nodiscard]] inline const void* attached_thread() noexcept { return internals::thread_state_unchecked(); }

#if PY_VERSION_HEX < 0x030C0000
// Out of line: it looks the thread's record up, which only exit needs.
[[nodiscard]] bool holds_lock_while_finalizing() noexcept;
#endif

[[nodiscard]] inline bool may_release_references() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return attached_thread() != nullptr;
#else
    if (!internals::finalizing()) [[likely]]
        return true;
    return holds_lock_while_finalizing();
#endif
}

// Drops one reference, or leaves it behind on a thread being ended at exit.
// Only for objects whose release runs no Python code (see Temporaries).
inline void release_reference(PyObject* object) noexcept {
    if (may_release_references()) [[likely]]
        Py_DECREF(object);
}

}  // namespace lorvex

// One strong reference, given up exactly once: when destroyed, or when
// release() hands it on by name. It never converts to PyObject* implicitly,
// so every transfer of ownership is visible at the call site and error
// paths never need a Py_DECREF. On a thread that the interpreter is ending
// at exit, the reference is left behind (release_reference).

namespace lorvex::py {

class OwnedRef {
public:
    OwnedRef() noexcept = default;
    OwnedRef(OwnedRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    OwnedRef& operator=(OwnedRef&& other) noexcept {
        OwnedRef(std::move(other)).swap(*this);
        return *this;
    }
    OwnedRef(const OwnedRef&) = delete;
    OwnedRef& operator=(const OwnedRef&) = delete;
    ~OwnedRef() {
        if (object_ != nullptr) release_reference(object_);
    }

    // Takes over a reference the caller already owns (a "new reference" from
    // the API). A null pointer gives an empty OwnedRef.
    [[nodiscard]] static OwnedRef steal(PyObject* object) noexcept { return OwnedRef(object); }
    // Takes a reference of its own to an object borrowed from elsewhere.
    [[nodiscard]] static OwnedRef share(PyObject* object) noexcept {
        Py_XINCREF(object);
        return OwnedRef(object);
    }

    [[nodiscard]] PyObject* get() const noexcept { return object_; }
    // Hands the reference to the caller, who now owns it.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    void swap(OwnedRef& other) noexcept { std::swap(object_, other.object_); }

private:
    explicit OwnedRef(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

}  // namespace lorvex::py

// An object made on first use and kept for the life of the process. Two
// threads may both make one; the first stored is the one every caller gets
// (design note, "Objects made once").

namespace lorvex {

class OnceCell {
public:
    constexpr OnceCell() noexcept = default;
    OnceCell(const OnceCell&) = delete;
    OnceCell& operator=(const OnceCell&) = delete;

    // The kept object (borrowed), made by `make` first if there is none.
    // `make` gives a new reference, or null with the interpreter's exception
    // pending; then nothing is kept and this gives null as well.
    template <class Make>
    [[nodiscard]] PyObject* get(Make&& make) {
        if (PyObject* object = kept()) [[likely]]
            return object;
        return keep(make());
    }

    // The kept object (borrowed), or null while there is none yet.
    [[nodiscard]] PyObject* kept() const noexcept { return cell_.load(std::memory_order_acquire); }
    // Whether `object` is the kept object: an identity test reads nothing
    // through the kept pointer, so it needs no ordering (and the compiler
    // then folds the load into the comparison).
    [[nodiscard]] bool holds(const void* object) const noexcept {
        return cell_.load(std::memory_order_relaxed) == object;
    }

private:
    PyObject* keep(PyObject* made) {
        if (made == nullptr) return nullptr;
        PyObject* first = nullptr;
        if (cell_.compare_exchange_strong(first, made, std::memory_order_acq_rel, std::memory_order_acquire))
            return made;
        Py_DECREF(made);
        return first;
    }

    std::atomic<PyObject*> cell_{nullptr};
};

}  // namespace lorvex
