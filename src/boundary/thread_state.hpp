// What one thread keeps for its lorvex calls: the record of its calls and
// borrows, listed process-wide, and the references a call keeps until it
// is over. Why: docs/design.md, "The thread's record" and "Temporaries and
// finalizers".
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <new>
#include <utility>

#include "boundary/python.hpp"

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

namespace lorvex {

// Remembers, on entry to a call, which record the interpreter keeps for this
// thread while it is attached (needed before 3.12 only).
inline void note_attached(ThreadState& thread) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    thread.attached_as = attached_thread();
#else
    (void)thread;
#endif
}

}  // namespace lorvex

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
