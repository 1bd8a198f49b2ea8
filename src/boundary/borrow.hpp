// The borrows of a Database's store: the flag, the scoped borrows that
// calls hold and their records on the thread, and the fork handlers that
// give back the borrows of threads a fork left behind. With the interpreter
// lock the flag is a plain counter; without it, the flag in
// boundary/borrow_free_threaded.hpp. Why: docs/design.md, "Borrows and
// threads".
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "boundary/errors.hpp"
#include "boundary/thread_state.hpp"

namespace lorvex {

class BorrowFlag;

// A borrow a thread holds, on its list (ThreadState::borrows).
struct BorrowRecord {
    BorrowFlag* flag;
    Access access;
    BorrowRecord* outer;  // the borrow this thread took before, still held
    // The holder runs Python code now (RunningPythonScope); free-threaded
    // builds only.
    bool running_python = false;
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
    // Defined with the flag's bookkeeping (borrow.cpp).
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

#ifdef Py_GIL_DISABLED
#include "boundary/borrow_free_threaded.hpp"
#else

namespace lorvex {

// The flag with the interpreter lock: every call runs holding the lock,
// and another thread can only run while a holder runs Python code (or
// waits with the lock let go, which lorvex never does under a borrow). So
// a conflicting holder is always one that runs Python code, and a call
// that meets one fails at once; nobody ever waits.
//
// Invariant: word_ is 0 (free), exclusive (one writer), or the number of
// readers, which is below exclusive.
class BorrowFlag {
public:
    BorrowFlag() noexcept = default;
    BorrowFlag(const BorrowFlag&) = delete;
    BorrowFlag& operator=(const BorrowFlag&) = delete;

    [[nodiscard]] bool take(ThreadState& thread, BorrowRecord& record) noexcept {
        const std::uint64_t word = word_.load(std::memory_order_relaxed);
        assert_valid(word);
        if (record.access == Access::exclusive) {
            if (word != 0) return false;
            word_.store(exclusive, std::memory_order_relaxed);
        } else {
            if (word == exclusive) return false;
            word_.store(word + 1, std::memory_order_relaxed);
        }
        thread.borrows = &record;
        return true;
    }

    void give_back(ThreadState& thread, const BorrowRecord& record) noexcept {
        thread.borrows = record.outer;
        const std::uint64_t taken = record.access == Access::exclusive ? exclusive : 1;
        // A plain load and store, except on a thread that the interpreter is
        // ending at exit: it no longer holds the lock, and a finalizer on the
        // main thread may be using the same object.
        if (!may_release_references()) [[unlikely]]
            word_.fetch_sub(taken);
        else
            word_.store(word_.load(std::memory_order_relaxed) - taken, std::memory_order_relaxed);
    }

    // Whether a shared borrow would be granted now. A call that runs no
    // Python code while it reads may look instead of taking one: nothing
    // can come between the look and the read.
    [[nodiscard]] bool holds_no_writer() const noexcept { return word_.load(std::memory_order_relaxed) != exclusive; }

    // The plain-table insert: it runs no Python code, so it only needs the
    // flag free, and nothing can meet it.
    class NativeWrite {
    public:
        explicit NativeWrite(BorrowFlag& flag) noexcept : taken_(flag.word_.load(std::memory_order_relaxed) == 0) {}
        [[nodiscard]] bool taken() const noexcept { return taken_; }

    private:
        bool taken_;
    };

    // In the child of a fork, for a thread that did not come with it (it
    // held the borrow while it ran Python code and let the lock go).
    void forget(const BorrowRecord& record) noexcept {
        word_.fetch_sub(record.access == Access::exclusive ? exclusive : 1);
    }

private:
    static constexpr std::uint64_t exclusive = ~std::uint64_t{0};
    static void assert_valid([[maybe_unused]] std::uint64_t word) noexcept {
        assert(word == exclusive || word < (std::uint64_t{1} << 62));
    }

    std::atomic<std::uint64_t> word_{0};
};

}  // namespace lorvex
#endif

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
    // interpreter may end the thread there at exit (see the guard).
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

#ifdef Py_GIL_DISABLED
// A shared borrow for a read that runs no Python code from start to end:
// a call nested in no other call of its thread reads without writing to
// the flag while the flag lets it (BorrowFlag::try_begin_unrecorded_read);
// otherwise it takes a Borrow.
class UnrecordedRead {
public:
    UnrecordedRead(ThreadState& thread, BorrowFlag& flag) : thread_(thread), flag_(flag) {
        if (thread.borrows == nullptr && thread.unrecorded_read.load(std::memory_order_relaxed) == 0 &&
            flag_.try_begin_unrecorded_read(thread)) [[likely]] {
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

using NativeRead = UnrecordedRead;
#else
using NativeRead = Borrow<Access::shared>;
#endif

// Installs the fork handlers, once per process.
void install_fork_handlers() noexcept;

}  // namespace lorvex
