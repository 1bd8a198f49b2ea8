// Scoped borrows of a Database's store.
//
// A Borrow takes the object's borrow flag in its access mode when it is
// made, or records the refusal; a taken borrow is given back when the scope
// ends, on every way out, including a native failure or the interpreter
// ending the thread at exit unwinding through it. What a call that meets a
// taken flag sees, with the interpreter lock and without, is described in
// boundary/borrow_flag.hpp.
//
// Every taken borrow is also a record on its thread's list (ThreadState),
// nested like the calls that hold them. The flag uses that list to tell
// re-entrancy from another thread's call, and the child of a fork uses the
// lists to give back the borrows of the threads that did not come with it
// (fork_safety.cpp); the forking thread's own borrows stay, and its calls
// give them back as usual.
#pragma once

#include <optional>
#include <type_traits>

#include "boundary/borrow_flag.hpp"
#include "boundary/thread_state.hpp"
#include "module/database.hpp"

namespace lorvex {

template <Access access>
class Borrow {
public:
    // Without the interpreter lock taking the flag may wait, and the
    // interpreter may end the thread there at exit (see BorrowFlag::take).
    Borrow(ThreadState& thread, DatabaseObject& db) noexcept(!free_threaded)
        : thread_(thread), record_{&db.borrow, access, thread.borrows}, taken_(db.borrow.take(thread, record_)) {}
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
// (borrow_flag.hpp), so that readers on many threads do not all write the
// flag's word; otherwise it takes a Borrow. With the lock it is a Borrow.
class UnrecordedRead {
public:
    UnrecordedRead(ThreadState& thread, DatabaseObject& db) : thread_(thread), flag_(db.borrow) {
        // Not inside another read of the thread either: that one's mark stays.
        if (thread.borrows == nullptr && thread.unrecorded_read.load(std::memory_order_relaxed) == 0 &&
            flag_.try_unrecorded_read(thread)) [[likely]] {
            unrecorded_ = true;
            return;
        }
        recorded_.emplace(thread, db);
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
