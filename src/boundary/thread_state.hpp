// What one thread keeps for the lorvex calls running on it.
//
// Every piece of per-thread call state lives in this one record, so an entry
// point looks its thread up once and hands the record down: the module is a
// dlopen'ed library, where each thread_local access is a call into the
// dynamic linker.
//
// Each record is also listed process-wide, so that the child of a fork can
// find the borrows held by the threads that did not come with it. The
// record's destructor runs when its thread ends, also when the interpreter
// ends a daemon thread at exit by unwinding it, so it touches nothing of the
// interpreter: it only leaves the process-wide list.
#pragma once

#include <atomic>
#include <cstdint>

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
    // Free-threaded builds only, where calls wait for native work of
    // others: the flag this thread waits for, counted there as a waiting
    // reader or writer, and for a reader the phase it waits in.
    BorrowFlag* waiting_for = nullptr;
    Access waiting_access = Access::shared;
    std::uint32_t waiting_phase = 0;
    // The address of the flag this thread reads without recording the read
    // on it, or 0; writers that take the flag wait for it to be cleared.
    // Its lowest bit is set while the read runs Python code after all (a
    // report of a failure), and a writer then gives up instead.
    std::atomic<std::uintptr_t> unrecorded_read{0};

    void note_wait(BorrowFlag* flag, Access access, std::uint32_t phase) noexcept {
        waiting_for = flag;
        waiting_access = access;
        waiting_phase = phase;
    }
    // The innermost running call's temporaries (temporaries.hpp).
    Temporaries* temporaries = nullptr;
    // The interpreter's record of this thread as the innermost call found
    // it (before 3.12 only: see interpreter_exit.hpp).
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
