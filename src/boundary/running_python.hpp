// Python code that a call runs while it holds borrows.
//
// While a RunningPython lives, every borrow the thread holds counts as held
// by a thread that runs Python code: a call from another thread that meets
// one of them fails at once instead of waiting (see borrow_flag.hpp). It is
// set around exactly the steps that may run Python code: a callback of a
// conversion (__len__, __iter__, __next__, __getitem__, __index__) or code
// that the release of an object or the printing of an error may run. Steps
// that run none (reading exact lists of str) are left unmarked, so that a
// writer of plain lists and its readers never turn each other away.
//
// With the interpreter lock nobody ever waits, and this does nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "boundary/borrow_flag.hpp"
#include "boundary/thread_state.hpp"

namespace lorvex {

class RunningPython {
public:
    // Marks nothing when `may_run_python` is false, for steps that are
    // native or not depending on the objects at hand.
    explicit RunningPython(bool may_run_python = true) noexcept {
        if constexpr (free_threaded)
            if (may_run_python) mark(ThreadState::current());
    }
    RunningPython(const RunningPython&) = delete;
    RunningPython& operator=(const RunningPython&) = delete;
    // Borrows are nested like calls, and this scope inside the borrows it
    // marks, so the marked records are still the top of the thread's list.
    ~RunningPython() {
        BorrowRecord* record = top_;
        for (std::size_t n = marked_; n > 0; --n, record = record->outer) record->flag->leave_python(*record);
        if (unrecorded_read_ != 0) thread_->unrecorded_read.store(unrecorded_read_);
    }

private:
    // Down to the first record already marked: an enclosing scope marked
    // that one and all below it. A read not recorded on its flag is marked
    // on the thread (borrow_flag.hpp).
    void mark(ThreadState& thread) noexcept {
        if (const std::uintptr_t read = thread.unrecorded_read.load(std::memory_order_relaxed);
            read != 0 && (read & BorrowFlag::read_runs_python) == 0) {
            thread_ = &thread;
            unrecorded_read_ = read;
            thread.unrecorded_read.store(read | BorrowFlag::read_runs_python);
            thread.unrecorded_read.notify_all();
        }
        top_ = thread.borrows;
        for (BorrowRecord* record = top_; record != nullptr && !record->running_python; record = record->outer) {
            record->flag->enter_python(*record);
            ++marked_;
        }
    }

    BorrowRecord* top_ = nullptr;
    std::size_t marked_ = 0;
    ThreadState* thread_ = nullptr;
    std::uintptr_t unrecorded_read_ = 0;
};

// Runs `call`, marked as running Python code when `may_run_python`.
template <class Call>
decltype(auto) run_marked_if(bool may_run_python, Call&& call) {
    if (!free_threaded || !may_run_python) [[likely]]
        return call();
    const RunningPython running;
    return call();
}

}  // namespace lorvex
