// The marks of Python code on a thread's borrows, and the fork handlers
// (docs/design.md, "Borrows and threads" and "Fork").

#include "boundary/borrow.hpp"

#include <pthread.h>

namespace lorvex {
namespace {

void before_fork() noexcept {
    // The forking thread's record must exist before the list is locked: the
    // child looks it up, and making it would take the lock again.
    (void)ThreadState::current();
    ThreadState::lock_list();
}

void after_fork_in_parent() noexcept { ThreadState::unlock_list(); }

void after_fork_in_child() noexcept {
    ThreadState::forget_other_threads([](const ThreadState& gone) noexcept {
        for (const BorrowRecord* record = gone.borrows; record != nullptr; record = record->outer)
            record->flag->forget(*record);
#ifdef Py_GIL_DISABLED
        if (gone.locking != nullptr) gone.locking->forget_mutex();
#endif
    });
    ThreadState::unlock_list();
}

}  // namespace

void install_fork_handlers() noexcept {
    // Import runs under the interpreter lock (or the import lock), and is
    // the only caller.
    static const bool installed = [] {
        return pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
    }();
    (void)installed;
}

#ifdef Py_GIL_DISABLED
// Down to the first record already marked: an enclosing scope marked that
// one and all below it. A read not recorded on its flag is marked on the
// thread.
void RunningPythonScope::mark(ThreadState& thread) noexcept {
    thread_ = &thread;
    if (const std::uintptr_t read = thread.unrecorded_read.load(std::memory_order_relaxed);
        read != 0 && (read & BorrowFlag::read_runs_python) == 0) {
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

// Borrows are nested like calls, and the scope inside the borrows it marks,
// so the marked records are still the top of the thread's list.
void RunningPythonScope::unmark() {
    BorrowRecord* record = top_;
    for (std::size_t n = marked_; n > 0; --n, record = record->outer) record->flag->leave_python(*thread_, *record);
    if (unrecorded_read_ != 0) thread_->unrecorded_read.store(unrecorded_read_);
}
#else
// With the interpreter lock a holder's Python code needs no mark: no call
// ever waits for a holder.
void RunningPythonScope::mark(ThreadState&) noexcept {}
void RunningPythonScope::unmark() {}
#endif

}  // namespace lorvex
