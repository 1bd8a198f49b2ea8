// The interpreter as lorvex uses it: the C API and the build's threading
// model, the thread's record of its lorvex calls, owned references and the
// call's temporaries, whether references may still be released, objects
// made once, the mark of a step that may run Python code, objects' own
// locks and list items. Why each rule holds: docs/design.md, "Borrows and
// threads", "Temporaries and finalizers" and "Interpreter exit".
#pragma once

#include "boundary/interpreter_internals.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <new>
#include <optional>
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

// What one thread keeps for the lorvex calls running on it, looked up once
// per call and handed down; listed process-wide for writers and for the
// child of a fork. Its destructor touches nothing of the interpreter (design
// note, "The thread's record").

namespace lorvex {

class BorrowFlag;
struct BorrowRecord;
class Temporaries;

enum class Access { shared, exclusive };

class ThreadState {
public:
    // The calling thread's record, made (and listed) on first use.
    [[nodiscard]] static ThreadState& current() noexcept;
    // The calling thread's record, or null if it has made none.
    [[nodiscard]] static ThreadState* current_if_made() noexcept;

    // Native failures on their way to this thread's innermost guard.
    int failures_in_flight = 0;
    // The innermost borrow this thread holds; each names the one it is
    // nested in, so the list follows the thread's stack.
    BorrowRecord* borrows = nullptr;
    // Free-threaded builds only. The flag whose mutex this thread waits for,
    // or holds while it comes back from that wait, for the child of a fork.
    BorrowFlag* locking = nullptr;
    // The address of the flag this thread reads without recording the read
    // on it, or 0; writers that close the flag to such reads wait for it to
    // be cleared. Its lowest bit is set while the read runs Python code
    // after all (a report of a failure), and a writer then gives up instead.
    std::atomic<std::uintptr_t> unrecorded_read{0};

    // The innermost running call's temporaries (Temporaries, below).
    Temporaries* temporaries = nullptr;
    // The interpreter's record of this thread as the innermost call found
    // it (before 3.12 only: see may_release_references below).
    const void* attached_as = nullptr;

    ThreadState(const ThreadState&) = delete;
    ThreadState& operator=(const ThreadState&) = delete;

    // In the child of a fork: calls `forget(state)` for each record of a
    // thread that did not come with the fork, then drops those records
    // from the list; they are never touched again. Runs in the fork's child
    // handler, with only the forking thread alive.
    template <class Forget>
    static void forget_other_threads(Forget&& forget) noexcept;

    // The first live thread's record for which `wanted(state)` holds,
    // pinned: it outlives its thread until unpin() (its thread, ending,
    // waits for that). Null if there is none.
    template <class Wanted>
    static ThreadState* find_pinned(Wanted&& wanted) noexcept;
    void unpin() noexcept {
        if (pins_.fetch_sub(1) == 1) pins_.notify_all();
    }

    // The process-wide list is locked around a fork, so that the child
    // never inherits it half-changed.
    static void lock_list() noexcept;
    static void unlock_list() noexcept;

private:
    ThreadState() noexcept;
    ~ThreadState();
    friend ThreadState& make_thread_state() noexcept;

    static ThreadState* first_listed() noexcept;
    static void drop_others_from_list(ThreadState* kept) noexcept;

    ThreadState* next_ = nullptr;
    ThreadState* previous_ = nullptr;
    std::atomic<std::uint32_t> pins_{0};
};

template <class Forget>
void ThreadState::forget_other_threads(Forget&& forget) noexcept {
    ThreadState& self = current();
    for (ThreadState* state = first_listed(); state != nullptr; state = state->next_)
        if (state != &self) forget(static_cast<const ThreadState&>(*state));
    drop_others_from_list(&self);
}

template <class Wanted>
ThreadState* ThreadState::find_pinned(Wanted&& wanted) noexcept {
    lock_list();
    ThreadState* state = first_listed();
    while (state != nullptr && !wanted(static_cast<const ThreadState&>(*state))) state = state->next_;
    if (state != nullptr) state->pins_.fetch_add(1);
    unlock_list();
    return state;
}

}  // namespace lorvex

// Whether this thread may still release interpreter objects: not when the
// interpreter is ending it at exit by unwinding its stack. Why the answer
// comes from these records and never from the thread-state key: design
// note, "Interpreter exit".

namespace lorvex {

// The interpreter's record of the calling thread, or of the lock's holder
// before 3.12; called where the thread is known to be attached.
[[nodiscard]] inline const void* attached_thread() noexcept { return internals::thread_state_unchecked(); }

// Remembers, on entry to a call, which record the interpreter keeps for this
// thread while it is attached (needed before 3.12 only).
inline void note_attached(ThreadState& thread) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    thread.attached_as = attached_thread();
#else
    (void)thread;
#endif
}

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

// The references one entry-point call obtains or drops, kept until the
// borrow is given back and the outcome is with the interpreter, then
// released in order by release(), never by the destructor. Each guard makes
// one and registers it on its thread's record (design note, "Temporaries
// and finalizers").

namespace lorvex {

class Temporaries {
public:
    explicit Temporaries(ThreadState& thread) noexcept
        : thread_(thread), outer_(std::exchange(thread.temporaries, this)) {}
    Temporaries(const Temporaries&) = delete;
    Temporaries& operator=(const Temporaries&) = delete;
    ~Temporaries() {
        thread_.temporaries = outer_;
        if (items_ != local_) std::free(items_);
    }

    // On the way out of a call that ends normally. A finalizer may end the
    // thread (at interpreter exit) half-way through: what it did not reach
    // is then left behind.
    void release() {
        thread_.temporaries = outer_;
        while (released_ < size_) Py_DECREF(items_[released_++]);
    }

    // Keeps `reference` until the call is over. May throw std::bad_alloc;
    // the reference is then released at once.
    void keep(py::OwnedRef reference) {
        if (size_ == capacity_) [[unlikely]]
            grow();
        items_[size_++] = reference.release();
    }

private:
    void grow() {
        const std::size_t capacity = capacity_ * 4;
        void* const grown = items_ == local_ ? std::malloc(capacity * sizeof(PyObject*))
                                             : std::realloc(items_, capacity * sizeof(PyObject*));
        if (grown == nullptr) throw std::bad_alloc();
        if (items_ == local_) std::copy(local_, local_ + size_, static_cast<PyObject**>(grown));
        items_ = static_cast<PyObject**>(grown);
        capacity_ = capacity;
    }

    ThreadState& thread_;
    Temporaries* const outer_;
    // Room for the rows of a typical table without a heap allocation.
    PyObject* local_[32];
    PyObject** items_ = local_;
    std::size_t size_ = 0;
    std::size_t released_ = 0;
    std::size_t capacity_ = std::size(local_);
};

// Keeps `reference` until the end of the running call, whose release may run
// Python code; with no call running (never, inside a guard) it goes at once.
inline void discard(py::OwnedRef reference) {
    if (!reference) return;
    if (Temporaries* temporaries = ThreadState::current().temporaries) temporaries->keep(std::move(reference));
}

}  // namespace lorvex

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

// A step that may run Python code: while a RunningPythonScope lives, every
// borrow the thread holds counts as held by a thread running Python code
// (design note, "Marks of Python code"). With the lock it does nothing.

namespace lorvex {

class RunningPythonScope {
public:
    // Marks nothing when `may_run_python` is false, for steps that are
    // native or not depending on the objects at hand.
    explicit RunningPythonScope(bool may_run_python = true) noexcept {
        if constexpr (free_threaded)
            if (may_run_python) mark(ThreadState::current());
    }
    RunningPythonScope(const RunningPythonScope&) = delete;
    RunningPythonScope& operator=(const RunningPythonScope&) = delete;
    // A writer takes its flag's mutex back here, and may wait for it; the
    // interpreter may end the thread at exit in that wait.
    ~RunningPythonScope() noexcept(!free_threaded) {
        if (thread_ != nullptr) unmark();
    }

private:
    // Defined with the borrows (module/borrow.cpp).
    void mark(ThreadState& thread) noexcept;
    void unmark();

    ThreadState* thread_ = nullptr;  // set when marked
    BorrowRecord* top_ = nullptr;
    std::size_t marked_ = 0;
    std::uintptr_t unrecorded_read_ = 0;
};

// Runs `call`, marked as running Python code when `may_run_python`.
template <class Call>
decltype(auto) run_marked_if(bool may_run_python, Call&& call) {
    if (!free_threaded || !may_run_python) [[likely]]
        return call();
    const RunningPythonScope running;
    return call();
}

}  // namespace lorvex

// An object's own lock, held for a short native step and never across
// Python code or another object's lock: taken at once if free, else waited
// for in a critical section, marked as running Python code, since its
// holder may be running some (a list's sort with a key). Only the general
// conversion, which runs Python code of the caller's objects anyway, holds
// a borrow while it takes one. With the interpreter lock it does nothing.
// The wait is where the interpreter may end the thread at exit, so the
// constructor is not noexcept.

namespace lorvex {

class ObjectLock {
public:
#ifdef Py_GIL_DISABLED
    explicit ObjectLock(PyObject* object) : object_(object) {
        if (internals::try_lock_now(object->ob_mutex)) [[likely]]
            return;
        const RunningPythonScope waiting;
        section_.emplace();
        PyCriticalSection_Begin(&*section_, object);
    }
    ~ObjectLock() {
        if (section_)
            PyCriticalSection_End(&*section_);
        else
            PyMutex_Unlock(&object_->ob_mutex);
    }
#else
    explicit ObjectLock(PyObject*) noexcept {}
#endif
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

private:
#ifdef Py_GIL_DISABLED
    PyObject* object_;
    // Taken through a critical section only after waiting: the thread may
    // hold the lock itself in an enclosing one (the list's own method that
    // called back), which the interpreter then lets go while it waits.
    std::optional<PyCriticalSection> section_;
#endif
};

}  // namespace lorvex

// Items of a list that another thread may change: taken with a reference of
// their own, a read past the end being the list's end (design note,
// "Objects' own locks").

namespace lorvex {

// A strong reference to item `index` of the list, or none if the list has
// no such item (any more).
[[nodiscard]] inline py::OwnedRef list_item(PyObject* list, Py_ssize_t index) {
    if (index >= PyList_GET_SIZE(list)) return {};
#ifdef Py_GIL_DISABLED
    // Not PyList_GetItemRef, which may wait for the list's lock unmarked.
    const ObjectLock lock(list);
    if (index >= PyList_GET_SIZE(list)) return {};  // it shrank meanwhile: that is its end
    return py::OwnedRef::share(PyList_GET_ITEM(list, index));
#else
    return py::OwnedRef::share(PyList_GET_ITEM(list, index));
#endif
}

}  // namespace lorvex
