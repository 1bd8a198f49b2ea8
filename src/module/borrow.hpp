// Scoped borrows of a Database's store.
//
// A Borrow takes the object's borrow flag in its access mode when it is
// made, or records the refusal; a taken borrow is given back when the scope
// ends, on every way out, including a native failure or the interpreter
// ending the thread at exit unwinding through it.
//
// Every taken borrow is also a record on its thread's list (ThreadState),
// nested like the calls that hold them. The child of a fork uses those lists
// to give back the borrows of the threads that did not come with it
// (fork_safety.cpp); the forking thread's own borrows stay, and its calls
// give them back as usual.
#pragma once

#include "boundary/thread_state.hpp"
#include "module/database.hpp"

namespace lorvex {

enum class Access { shared, exclusive };

struct BorrowRecord {
    DatabaseObject* db;
    Access access;
    BorrowRecord* outer;  // the borrow this thread took before, still held
};

// Gives back the flag that `record` took; for the child of a fork.
inline void give_back(const BorrowRecord& record) noexcept {
    if (record.access == Access::exclusive)
        record.db->borrow_flag = 0;
    else
        --record.db->borrow_flag;
}

template <Access access>
class Borrow {
public:
    Borrow(ThreadState& thread, DatabaseObject& db) noexcept : thread_(thread), record_{&db, access, thread.borrows} {
        if constexpr (access == Access::exclusive) {
            taken_ = db.borrow_flag == 0;
            if (taken_) db.borrow_flag = -1;
        } else {
            taken_ = db.borrow_flag != -1;
            if (taken_) ++db.borrow_flag;
        }
        if (taken_) thread.borrows = &record_;
    }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    ~Borrow() {
        if (!taken_) return;
        thread_.borrows = record_.outer;
        give_back(record_);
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

}  // namespace lorvex
