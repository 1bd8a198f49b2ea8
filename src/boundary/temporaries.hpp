// The temporary references of one entry-point call.
//
// Converting an argument obtains references from the interpreter: the
// iterators, and the rows and cells they yield; reporting a failure drops
// others (an error replaced by a labelled one, a failed type-name lookup).
// None of them may be freed while the call runs: freeing one can run a
// finalizer, and a finalizer that calls back into the same Database must
// find it free, not half-way through a conversion under the call's borrow.
// So they are kept here and released only after the borrow is given back
// and the result or the error is with the interpreter, in the order they
// were obtained. What provably runs no code when freed (an exact str, an
// exact tuple of exact str) may be released at once instead, which keeps
// peak memory flat.
//
// Releasing runs Python code, which may hand the interpreter lock over;
// the interpreter ends a daemon thread that asks for it back at exit by
// unwinding its stack, and that unwind must not meet a destructor or a
// noexcept frame (it would end the process). So references are released
// only by release(), on the call's normal way out, never by the destructor:
// a call that does not reach release() (its thread is being ended, or an
// unexpected exception is on its way to a fatal error) leaves them behind.
//
// Every guard makes one and registers it on its thread's record, so that
// code deep in a call can drop a reference into it (discard()); a call that
// Python code makes back into the module meanwhile has its own and releases
// only its own.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <new>
#include <utility>

#include "boundary/ref.hpp"
#include "boundary/thread_state.hpp"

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
