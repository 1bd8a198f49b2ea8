// The borrow flag without the interpreter lock (free-threaded builds only;
// included by boundary/borrow.hpp). Built on the interpreter's own mutex:
// why, and what each field is for: docs/design.md, "Without the
// interpreter lock".
#pragma once

#ifndef Py_GIL_DISABLED
#error "boundary/borrow_free_threaded.hpp is for free-threaded builds only"
#endif

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>

#include "boundary/thread_state.hpp"

namespace lorvex {

// What a caller observes is what the interpreter lock gives: a call that
// meets a holder running Python code fails at once, and any other wait is
// a wait for native work, which ends. So:
//
// - mutex_ is held by a writer for as long as it does native work, and by
//   any caller for the few instructions in which it looks at writer_ or
//   changes open_. A writer that runs Python code lets it go. So whoever
//   holds mutex_ and finds writer_ set has met a writer running Python code.
//   Waits for mutex_ are detached: a thread that needs the store while it
//   holds an object's critical section hands that on while it waits.
// - readers_ counts the readers recorded on the flag, readers_in_python_
//   those of them running Python code now. Readers do not hold mutex_ while
//   they read, so they read in parallel; a writer holds it while it waits
//   for the readers already in to finish, and gives up if one of them runs
//   Python code.
// - open_ lets a reader nested in no other call read without writing to the
//   flag at all, marked on its own thread (ThreadState::unrecorded_read), so
//   that readers on many threads share no written memory. A writer that
//   finds it open closes it and waits for those marks. It opens again after
//   reads_before_open recorded reads with no writer between.
//
// Invariants (asserted in debug builds where they are touched): writer_ is
// set by one holder at a time; a writer that holds mutex_ with writer_ set
// works natively only once readers_ is 0 and no unrecorded read is in;
// readers_in_python_ <= readers_. No field has a bound below the number of
// threads a process can have.
class BorrowFlag {
public:
    BorrowFlag() noexcept = default;
    BorrowFlag(const BorrowFlag&) = delete;
    BorrowFlag& operator=(const BorrowFlag&) = delete;

    // Takes the flag in the record's mode and puts the record on the
    // thread's list, or refuses. May wait, detached; the interpreter may end
    // the thread at exit there, so it is not noexcept.
    [[nodiscard]] bool take(ThreadState& thread, BorrowRecord& record);
    void give_back(ThreadState& thread, const BorrowRecord& record) noexcept;

    // Whether no writer holds the flag outside its native work. The store's
    // count changes only inside a writer's native work, so a call that only
    // reads the count may read it whenever this holds: the value is the one
    // before that writer or after it, as if the call had waited.
    [[nodiscard]] bool holds_no_writer() const noexcept { return !writer_.load(std::memory_order_relaxed); }

    // The plain-table insert: native work only, on a thread that stays
    // attached and waits for nothing. Taken only when mutex_ is free this
    // instant and no reader or writer holds the flag; otherwise the call
    // goes the full way, which waits.
    class NativeWrite {
    public:
        explicit NativeWrite(BorrowFlag& flag) noexcept : flag_(flag), taken_(flag.try_take_native_write()) {}
        NativeWrite(const NativeWrite&) = delete;
        NativeWrite& operator=(const NativeWrite&) = delete;
        ~NativeWrite() {
            if (taken_) flag_.unlock();
        }
        [[nodiscard]] bool taken() const noexcept { return taken_; }

    private:
        BorrowFlag& flag_;
        bool taken_;
    };

    // A read that runs no Python code and is nested in no other call of its
    // thread, begun without writing to the flag when open_ allows.
    [[nodiscard]] bool try_begin_unrecorded_read(ThreadState& thread) noexcept {
        thread.unrecorded_read.store(address());
        if (open_.load()) [[likely]]
            return true;
        // A writer that closed open_ may have seen the mark meanwhile.
        end_unrecorded_read(thread);
        return false;
    }
    void end_unrecorded_read(ThreadState& thread) noexcept {
        thread.unrecorded_read.store(0);
        // A writer that closed open_ may be waiting for this read.
        if (!open_.load()) thread.unrecorded_read.notify_all();
    }
    // Set on the thread's mark while an unrecorded read runs Python code
    // after all (a failure's report): a writer waiting for it gives up.
    static constexpr std::uintptr_t read_runs_python = 1;

    // A holder starts or stops running Python code (RunningPythonScope).
    void enter_python(BorrowRecord& record) noexcept;
    // Not noexcept: a writer takes mutex_ back, and may wait for it.
    void leave_python(ThreadState& thread, BorrowRecord& record);

    // In the child of a fork, for a thread that did not come with it: its
    // borrow, and mutex_ if it held or was taking it, are given back.
    void forget(const BorrowRecord& record) noexcept;
    void forget_mutex() noexcept { mutex_ = PyMutex{}; }

private:
    static constexpr std::uint32_t reads_before_open = 64;

    [[nodiscard]] bool try_lock() noexcept { return internals::try_lock_now(mutex_); }
    // Takes mutex_, detached while it waits; noted on the thread for a fork.
    void lock(ThreadState& thread);
    void unlock() noexcept { PyMutex_Unlock(&mutex_); }

    [[nodiscard]] bool try_take_native_write() noexcept;
    [[nodiscard]] bool take_shared(ThreadState& thread);
    [[nodiscard]] bool take_exclusive(ThreadState& thread, BorrowRecord& record);
    [[nodiscard]] bool wait_for_readers();
    [[nodiscard]] bool wait_for_unrecorded_reads();
    void wake_writer() noexcept;

    std::uintptr_t address() const noexcept { return reinterpret_cast<std::uintptr_t>(this); }
    // Each reader leaves the counts it entered: neither ever goes below 0.
    void leave_readers() noexcept {
        [[maybe_unused]] const std::size_t before = readers_.fetch_sub(1);
        assert(before > 0);
    }
    void leave_readers_in_python() noexcept {
        [[maybe_unused]] const std::size_t before = readers_in_python_.fetch_sub(1);
        assert(before > 0);
    }

    PyMutex mutex_{};
    std::atomic<bool> writer_{false};
    std::atomic<bool> open_{false};
    std::uint32_t recorded_reads_left_ = reads_before_open;  // under mutex_
    std::atomic<std::size_t> readers_{0};
    std::atomic<std::size_t> readers_in_python_{0};
    // Moved on by readers leaving or running Python code while a writer
    // waits; the writer sleeps on it.
    std::atomic<std::uint32_t> changes_{0};
};

}  // namespace lorvex
