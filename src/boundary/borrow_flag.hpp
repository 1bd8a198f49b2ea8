// The borrow flag of one object's store, and what a call that meets it
// taken by another call sees.
//
// With the interpreter lock, another call can only get in while the holder
// runs Python code (a callback of a conversion, a finalizer): native work is
// never interrupted. Meeting a taken flag then always means the holder is in
// Python code, and the call fails at once with the borrow error.
//
// Without the lock (free-threaded builds) calls also meet while the holder
// does native work only: storing an entry, building a result, converting
// lists of str. A program must still observe what it would with the lock:
// - the flag is one atomic word: how many calls share it or whether one has
//   it exclusively, and how many holders are running Python code right now;
// - a holder counts itself there while it runs Python code (RunningPython,
//   around every callback a conversion may make), so one load tells whether
//   the meeting could have happened under the lock;
// - a call that meets a taken flag while a holder runs Python code fails at
//   once, as it would under the lock; while the holders do native work only,
//   it waits for them, detached from the interpreter so that a collection
//   that stops the world is never held up, and gives up at once if a holder
//   starts running Python code meanwhile;
// - a conflict with a borrow the calling thread holds itself (re-entrancy)
//   fails at once whatever other threads do, and a shared borrow inside the
//   same thread's shared borrow is taken without waiting;
// - readers never wait for readers; a waiting writer holds new readers back
//   (under the lock a writer never waits for readers to drain), so a stream
//   of reads cannot starve it.
// A thread that holds a borrow while doing native work waits for nothing
// but a list's own lock, which a thread lets go while it waits detached, so
// waits form no cycle. Every change of the word is made while
// attached to the interpreter: a fork, which stops the world first, never
// falls between the change and its record on the thread (fork_safety.cpp).
//
// With the lock the same word is only loaded and stored, never changed with
// a read-modify-write: the cost of the plain integer it replaces.
#pragma once

#include <atomic>
#include <cstdint>

#include "boundary/interpreter_exit.hpp"
#include "boundary/python.hpp"
#include "boundary/thread_state.hpp"

namespace lorvex {

enum class Access { shared, exclusive };

class BorrowFlag;

// A borrow a thread holds, on its list (ThreadState::borrows).
struct BorrowRecord {
    BorrowFlag* flag;
    Access access;
    BorrowRecord* outer;  // the borrow this thread took before, still held
    // Counted on the flag as a holder that runs Python code now.
    bool running_python = false;
};

class BorrowFlag {
public:
    BorrowFlag() noexcept = default;
    BorrowFlag(const BorrowFlag&) = delete;
    BorrowFlag& operator=(const BorrowFlag&) = delete;

    // Takes the flag in the record's access mode, or refuses. May wait, and
    // the interpreter may end the thread at exit while it waits, so it is
    // not noexcept (see guard.hpp).
    [[nodiscard]] bool take(ThreadState& thread, const BorrowRecord& record) noexcept(!free_threaded) {
        if constexpr (free_threaded) {
            if (thread.borrows == nullptr && try_take(record.access)) [[likely]]
                return true;
            return take_contended(thread, record.access);
        } else {
            const std::uint64_t word = word_.load(std::memory_order_relaxed);
            if (record.access == Access::exclusive) {
                if (word != 0) return false;
                word_.store(exclusive_bit, std::memory_order_relaxed);
            } else {
                if ((word & exclusive_bit) != 0) return false;
                word_.store(word + one_reader, std::memory_order_relaxed);
            }
            return true;
        }
    }

    // With the interpreter lock only: whether a shared borrow would be granted
    // now. A call that runs no Python code while it reads may look instead
    // of taking one, since nothing can come between the look and the read.
    [[nodiscard]] bool shareable_under_lock() const noexcept {
        return (word_.load(std::memory_order_relaxed) & exclusive_bit) == 0;
    }

    // Gives back what `record` took. With the interpreter lock a plain load
    // and store serve, except on a thread that the interpreter is ending at
    // exit: it no longer holds the lock, and a finalizer on the main thread
    // may be using the same object.
    void give_back(const BorrowRecord& record) noexcept {
        const std::uint64_t taken = record.access == Access::exclusive ? exclusive_bit : one_reader;
        if (free_threaded || !may_release_references()) [[unlikely]]
            word_.fetch_sub(taken);
        else
            word_.store(word_.load(std::memory_order_relaxed) - taken, std::memory_order_relaxed);
    }

    // A holder starts or stops running Python code (free-threaded builds).
    void enter_python(BorrowRecord& record) noexcept {
        record.running_python = true;
        word_.fetch_add(one_in_python);
    }
    void leave_python(BorrowRecord& record) noexcept {
        word_.fetch_sub(one_in_python);
        record.running_python = false;
    }

    // In the child of a fork, for a thread that did not come with it:
    // undoes its borrow, and its wait for this flag.
    void forget(const BorrowRecord& record) noexcept {
        if (record.running_python) word_.fetch_sub(one_in_python);
        give_back(record);
    }
    void forget_waiting_writer() noexcept { waiting_writers_.fetch_sub(1); }

private:
    // Readers in the low bits, then the exclusive bit, then the holders
    // running Python code.
    static constexpr std::uint64_t one_reader = 1;
    static constexpr std::uint64_t exclusive_bit = std::uint64_t{1} << 31;
    static constexpr std::uint64_t holders_mask = exclusive_bit | (exclusive_bit - 1);
    static constexpr std::uint64_t one_in_python = std::uint64_t{1} << 32;

    bool try_take(Access access) noexcept {
        if (access == Access::exclusive) {
            std::uint64_t free = 0;
            return word_.compare_exchange_strong(free, exclusive_bit);
        }
        std::uint64_t word = word_.load();
        while ((word & exclusive_bit) == 0 && waiting_writers_.load() == 0)
            if (word_.compare_exchange_weak(word, word + one_reader)) return true;
        return false;
    }
    bool take_contended(ThreadState& thread, Access access);
    bool holder_in_python(Access access) const noexcept;
    bool may_try_again(Access access) const noexcept;
    void wait_detached(Access access) const;

    friend class WaitingWriter;
    std::atomic<std::uint64_t> word_{0};
    std::atomic<std::uint32_t> waiting_writers_{0};  // free-threaded builds only
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

}  // namespace lorvex
