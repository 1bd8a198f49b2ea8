#include "boundary/borrow_flag.hpp"

#include <chrono>
#include <optional>
#include <thread>

namespace lorvex {

// A writer waiting for a flag: counted on it, so that new readers wait
// behind it, and noted on its thread for the child of a fork.
class WaitingWriter {
public:
    WaitingWriter(ThreadState& thread, BorrowFlag& flag) noexcept : thread_(thread), flag_(flag) {
        flag.waiting_writers_.fetch_add(1);
        thread.waiting_writer_for = &flag;
    }
    WaitingWriter(const WaitingWriter&) = delete;
    WaitingWriter& operator=(const WaitingWriter&) = delete;
    // Also on the way out of a thread that the interpreter ends at exit
    // while it waits: the main thread may still read the object.
    ~WaitingWriter() {
        thread_.waiting_writer_for = nullptr;
        flag_.waiting_writers_.fetch_sub(1);
    }

private:
    ThreadState& thread_;
    BorrowFlag& flag_;
};

namespace {
// Native work under a borrow takes microseconds to milliseconds (a large
// get_all): a few turns of yielding, then naps that grow to a millisecond.
void pause(unsigned round) {
    if (round < 64) {
        std::this_thread::yield();
        return;
    }
    const unsigned shift = round - 64 < 7 ? round - 64 : 7;
    std::this_thread::sleep_for(std::chrono::microseconds(8u << shift));
}
}  // namespace

bool BorrowFlag::take_contended(ThreadState& thread, Access access) {
    for (const BorrowRecord* held = thread.borrows; held != nullptr; held = held->outer) {
        if (held->flag != this) continue;
        if (access == Access::exclusive || held->access == Access::exclusive) return false;
        word_.fetch_add(one_reader);  // inside this thread's own shared borrow
        return true;
    }
    if (try_take(access)) return true;
    if (holder_in_python(access)) return false;
    std::optional<WaitingWriter> writer;
    if (access == Access::exclusive) writer.emplace(thread, *this);
    for (;;) {
        wait_detached(access);
        if (try_take(access)) return true;
        if (holder_in_python(access)) return false;
    }
}

bool BorrowFlag::holder_in_python(Access access) const noexcept {
    const std::uint64_t word = word_.load();
    if (word < one_in_python) return false;
    // A writer meets every holder; a reader meets only an exclusive one.
    return access == Access::exclusive || (word & exclusive_bit) != 0;
}

bool BorrowFlag::may_try_again(Access access) const noexcept {
    const std::uint64_t word = word_.load();
    if (access == Access::exclusive) return (word & holders_mask) == 0 || word >= one_in_python;
    if ((word & exclusive_bit) != 0) return word >= one_in_python;
    return waiting_writers_.load() == 0;
}

// Detached, a thread may not touch the interpreter, and it does not change
// the flag either: only attached threads do (see the header).
void BorrowFlag::wait_detached(Access access) const {
    PyThreadState* const saved = PyEval_SaveThread();
    for (unsigned round = 0; !may_try_again(access); ++round) pause(round);
    // At exit the interpreter may end this thread here, by unwinding it.
    PyEval_RestoreThread(saved);
}

}  // namespace lorvex
