// The borrows of a Database's store: the flag, the scoped borrows that
// calls hold, their records on the thread, the marks of Python code running
// under them (RunningPythonScope), and the fork handlers that give back the
// borrows of threads a fork left behind. Why it is built this way, with the
// interpreter lock and without: docs/design.md, "Borrows and threads".
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "boundary/errors.hpp"
#include "boundary/python.hpp"

// The borrow flag of one object's store: one word, taken shared or
// exclusive, which refuses re-entrant use and use while a holder runs Python
// code, and without the interpreter lock waits phase-fairly for holders that
// do native work only (design note, "Borrows and threads").

namespace lorvex {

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

    // Takes the flag in the record's access mode and puts the record on the
    // thread's list, or refuses. May wait, and the interpreter may end the
    // thread at exit while it waits, so it is not noexcept (see guard.hpp).
    [[nodiscard]] bool take(ThreadState& thread, BorrowRecord& record) noexcept(!free_threaded) {
        if constexpr (free_threaded) {
            const Outcome outcome = thread.borrows == nullptr ? try_take(record.access) : Outcome::busy;
            if (outcome != Outcome::taken && (outcome == Outcome::refused || !take_contended(thread, record.access)))
                [[unlikely]]
                return false;
        } else {
            const std::uint64_t word = word_.load(std::memory_order_relaxed);
            if (record.access == Access::exclusive) {
                if (word != 0) return false;
                word_.store(exclusive_bit, std::memory_order_relaxed);
            } else {
                if ((word & exclusive_bit) != 0) return false;
                word_.store(word + one_reader, std::memory_order_relaxed);
            }
        }
        thread.borrows = &record;
        return true;
    }

    // Whether no writer holds the flag now. With the interpreter lock, a
    // shared borrow would be granted, and a call that runs no Python code
    // while it reads may look instead of taking one, since nothing can come
    // between the look and the read. Without it, only a read of one value
    // that every change sets in native work (the store's count) may do so:
    // a writer that takes the flag after the look changes it, if at all,
    // before it could run Python code, so the value read is the one before
    // that writer or after it, as if the read had waited.
    [[nodiscard]] bool holds_no_writer() const noexcept {
        return (word_.load(std::memory_order_relaxed) & exclusive_bit) == 0;
    }

    // Takes the flag for a write that runs no Python code, stays attached to
    // the interpreter throughout (so that no fork falls into it) and ends
    // before the call returns: only when no call holds it or waits for it,
    // and without a record on the thread. With the interpreter lock nothing
    // can meet such a write, and this only looks. Ended by end_native_write.
    [[nodiscard]] bool try_take_for_native_write() noexcept {
        if constexpr (free_threaded)
            return try_take(Access::exclusive) == Outcome::taken;
        else
            return word_.load(std::memory_order_relaxed) == 0;
    }
    void end_native_write() noexcept {
        if constexpr (free_threaded) release_exclusive();
    }

    // Free-threaded builds: begins a read that runs no Python code and is
    // nested in no other call of the thread, without writing the word, if
    // the flag is biased towards readers and no writer holds or waits for
    // it. Ended by end_unrecorded_read.
    [[nodiscard]] bool try_unrecorded_read(ThreadState& thread) noexcept {
        thread.unrecorded_read.store(address());
        if ((word_.load() & (bias_bit | exclusive_bit | waiting_writers_mask)) == bias_bit) [[likely]]
            return true;
        end_unrecorded_read(thread);
        return false;
    }
    void end_unrecorded_read(ThreadState& thread) noexcept {
        thread.unrecorded_read.store(0);
        // A writer that took the flag may be waiting for this read.
        if ((word_.load() & exclusive_bit) != 0) thread.unrecorded_read.notify_all();
    }
    // An unrecorded read that runs Python code after all (RunningPythonScope):
    // a writer waiting for it, or coming, gives up as it would meeting any
    // reader that runs Python code.
    static constexpr std::uintptr_t read_runs_python = 1;

    // Takes the record off the thread's list and gives back what it took.
    void give_back(ThreadState& thread, const BorrowRecord& record) noexcept {
        thread.borrows = record.outer;
        release(record.access);
    }

    // A holder starts or stops running Python code (free-threaded builds).
    void enter_python(BorrowRecord& record) noexcept {
        record.running_python = true;
        // Waiters give up when a holder they meet runs Python code.
        if ((word_.fetch_add(one_in_python) & waiters_mask) != 0) word_.notify_all();
    }
    void leave_python(BorrowRecord& record) noexcept {
        word_.fetch_sub(one_in_python);
        record.running_python = false;
    }

    // In the child of a fork, for a thread that did not come with it:
    // undoes its borrow, and its wait for this flag.
    void forget(const BorrowRecord& record) noexcept {
        if (record.running_python) word_.fetch_sub(one_in_python);
        release(record.access);
    }
    void forget_waiting(Access access, std::uint32_t phase) noexcept;

private:
    // Readers holding the flag in the low bits, then the writer holding it,
    // the bias towards unrecorded reads, the readers and the writers
    // waiting, the phase (how many times waiting readers were let in, to
    // tell a reader that it was), and the holders running Python code.
    static constexpr std::uint64_t one_reader = 1;
    static constexpr std::uint64_t readers_mask = (std::uint64_t{1} << 16) - 1;
    static constexpr std::uint64_t exclusive_bit = std::uint64_t{1} << 16;
    static constexpr std::uint64_t bias_bit = std::uint64_t{1} << 17;
    static constexpr std::uint64_t one_waiting_reader = std::uint64_t{1} << 18;
    static constexpr std::uint64_t waiting_readers_mask = ((std::uint64_t{1} << 13) - 1) << 18;
    static constexpr std::uint64_t one_waiting_writer = std::uint64_t{1} << 31;
    static constexpr std::uint64_t waiting_writers_mask = ((std::uint64_t{1} << 11) - 1) << 31;
    static constexpr unsigned phase_shift = 42;
    static constexpr std::uint64_t phase_mask = ((std::uint64_t{1} << 10) - 1) << phase_shift;
    static constexpr std::uint64_t one_in_python = std::uint64_t{1} << 52;
    static constexpr std::uint64_t holders_mask = readers_mask | exclusive_bit;
    static constexpr std::uint64_t waiters_mask = waiting_readers_mask | waiting_writers_mask;
    // Reads taken on the word after a writer cleared the bias, before one of
    // them sets it again.
    static constexpr std::uint32_t recorded_reads_before_bias = 64;

    static constexpr std::uint32_t phase_of(std::uint64_t word) noexcept {
        return static_cast<std::uint32_t>((word & phase_mask) >> phase_shift);
    }
    // The waiting readers let in, as holders, in a new phase.
    static constexpr std::uint64_t let_readers_in(std::uint64_t word) noexcept {
        const std::uint64_t waiting = (word & waiting_readers_mask) / one_waiting_reader;
        if (waiting == 0) return word;
        const std::uint64_t phase = (word + (std::uint64_t{1} << phase_shift)) & phase_mask;
        return ((word & ~(waiting_readers_mask | phase_mask)) + waiting * one_reader) | phase;
    }

    void release(Access access) noexcept {
        if constexpr (free_threaded) {
            if (access == Access::exclusive)
                release_exclusive();
            else if (const std::uint64_t word = word_.fetch_sub(one_reader);
                     (word & waiting_writers_mask) != 0 && (word & readers_mask) == one_reader)
                word_.notify_all();  // the last reader out lets a waiting writer in
        } else {
            // A plain load and store, except on a thread that the interpreter
            // is ending at exit: it no longer holds the lock, and a finalizer
            // on the main thread may be using the same object.
            const std::uint64_t taken = access == Access::exclusive ? exclusive_bit : one_reader;
            if (!may_release_references()) [[unlikely]]
                word_.fetch_sub(taken);
            else
                word_.store(word_.load(std::memory_order_relaxed) - taken, std::memory_order_relaxed);
        }
    }

    std::uintptr_t address() const noexcept { return reinterpret_cast<std::uintptr_t>(this); }

    enum class Outcome { taken, busy, refused };

    // The uncontended cases, in one compare-and-swap.
    Outcome try_take(Access access) noexcept {
        std::uint64_t word = word_.load(std::memory_order_relaxed);
        if (access == Access::exclusive) {
            if ((word & ~(bias_bit | phase_mask)) != 0) return Outcome::busy;
            if (!word_.compare_exchange_strong(word, (word & phase_mask) | exclusive_bit)) return Outcome::busy;
            return (word & bias_bit) == 0 || wait_for_unrecorded_reads() ? Outcome::taken : Outcome::refused;
        }
        while ((word & (exclusive_bit | waiting_writers_mask)) == 0)
            if (word_.compare_exchange_weak(word, word + one_reader)) {
                if ((word & bias_bit) == 0) count_recorded_read();
                return Outcome::taken;
            }
        return Outcome::busy;
    }

    bool take_contended(ThreadState& thread, Access access);
    bool take_as_reader(ThreadState& thread);
    bool take_as_writer(ThreadState& thread);
    void release_exclusive() noexcept;
    void count_recorded_read() noexcept;
    [[nodiscard]] bool wait_for_unrecorded_reads() noexcept;
    void refuse_taken_exclusive() noexcept;
    template <class Done>
    void wait_detached(Done&& done) const;

    friend class WaitingReader;
    friend class WaitingWriter;
    std::atomic<std::uint64_t> word_{0};
    std::atomic<std::uint32_t> recorded_reads_left_{0};  // free-threaded builds only
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

}  // namespace lorvex

// A scoped borrow: takes the flag in its access mode or records the
// refusal, and gives a taken flag back on every way out, including a native
// failure or the unwind of a thread ended at exit. It is also a record on
// its thread's list, which tells re-entrancy from another thread's call and
// lets the child of a fork give back the borrows of threads left behind.

namespace lorvex {

template <Access access>
class Borrow {
public:
    // Without the interpreter lock taking the flag may wait, and the
    // interpreter may end the thread there at exit (see BorrowFlag::take).
    Borrow(ThreadState& thread, BorrowFlag& flag) noexcept(!free_threaded)
        : thread_(thread), record_{&flag, access, thread.borrows}, taken_(flag.take(thread, record_)) {}
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    ~Borrow() {
        if (taken_) record_.flag->give_back(thread_, record_);
    }

    [[nodiscard]] bool taken() const noexcept { return taken_; }
    // The RuntimeError for a borrow that was not taken.
    [[nodiscard]] static ErrorValue refusal() {
        return ErrorValue::prepared(ExceptionKind::runtime_error,
                                    access == Access::exclusive ? "Already borrowed" : "Already mutably borrowed");
    }

private:
    ThreadState& thread_;
    BorrowRecord record_;
    bool taken_;
};

// A shared borrow for a read that runs no Python code from start to end.
// Without the interpreter lock, a call nested in no other call of its
// thread reads without recording itself on the flag while the flag allows
// (design note, "Unrecorded reads"); otherwise it takes a Borrow. With the
// lock it is a Borrow.
class UnrecordedRead {
public:
    UnrecordedRead(ThreadState& thread, BorrowFlag& flag) : thread_(thread), flag_(flag) {
        // Not inside another read of the thread either: that one's mark stays.
        if (thread.borrows == nullptr && thread.unrecorded_read.load(std::memory_order_relaxed) == 0 &&
            flag_.try_unrecorded_read(thread)) [[likely]] {
            unrecorded_ = true;
            return;
        }
        recorded_.emplace(thread, flag);
    }
    UnrecordedRead(const UnrecordedRead&) = delete;
    UnrecordedRead& operator=(const UnrecordedRead&) = delete;
    ~UnrecordedRead() {
        if (unrecorded_) flag_.end_unrecorded_read(thread_);
    }

    [[nodiscard]] bool taken() const noexcept { return unrecorded_ || recorded_->taken(); }
    [[nodiscard]] static ErrorValue refusal() { return Borrow<Access::shared>::refusal(); }

private:
    ThreadState& thread_;
    BorrowFlag& flag_;
    bool unrecorded_ = false;
    std::optional<Borrow<Access::shared>> recorded_;
};

using NativeRead = std::conditional_t<free_threaded, UnrecordedRead, Borrow<Access::shared>>;

}  // namespace lorvex

// Borrows across fork(): the child gives back at once the borrows and waits
// of the threads that did not come with it (design note, "Fork").

namespace lorvex {

// Installs the fork handlers, once per process.
void install_fork_handlers() noexcept;

}  // namespace lorvex
