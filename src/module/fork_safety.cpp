#include "module/fork_safety.hpp"

#include <pthread.h>

#include "boundary/borrow_flag.hpp"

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
        if (gone.waiting_for != nullptr) gone.waiting_for->forget_waiting(gone.waiting_access, gone.waiting_phase);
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

}  // namespace lorvex
