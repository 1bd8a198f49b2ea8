// The borrow flag without the interpreter lock: taking, waiting, giving
// back, and holders that run Python code (docs/design.md, "Without the
// interpreter lock"). Compiled for free-threaded builds only.

#include "boundary/borrow.hpp"

#ifdef Py_GIL_DISABLED

namespace lorvex {
namespace {

// Lets go of the interpreter around `wait()`, as every wait for the store
// does. At exit the interpreter may end the thread as it comes back, by
// unwinding it from here.
template <class Wait>
void detached(Wait&& wait) {
    PyThreadState* const saved = PyEval_SaveThread();
    wait();
    PyEval_RestoreThread(saved);
}

}  // namespace

// A waiter does not look again before it lets go of the interpreter: with
// several threads inserting into one store, waiters that spin take the
// mutex in turn and move the store's memory from core to core at every
// insert (2, 4 and 6 threads: 0.34, 0.26, 0.18 x one thread's inserts),
// where parked ones let the holder go on with its memory in its cache
// (about 0.7, 0.5, 0.45 x). PyMutex_Lock still looks again briefly itself.
void BorrowFlag::lock(ThreadState& thread) {
    if (try_lock()) return;
    // Noted for the child of a fork, from before the wait to after the
    // thread is back: it may hold mutex_ while it waits to come back.
    thread.locking = this;
    struct Noted {
        ThreadState& thread;
        BorrowFlag& flag;
        bool held = false;
        ~Noted() {
            thread.locking = nullptr;
            // Taken, but the thread is being ended at exit on its way back:
            // the main thread may still use the object.
            if (held) flag.unlock();
        }
    } noted{thread, *this};
    detached([&] {
        // Detached, PyMutex_Lock parks without touching the interpreter.
        PyMutex_Lock(&mutex_);
        noted.held = true;
    });
    noted.held = false;
}

bool BorrowFlag::try_take_native_write() noexcept {
    if (!try_lock()) return false;
    if (!writer_.load(std::memory_order_relaxed) && !open_.load(std::memory_order_relaxed) &&
        readers_.load() == 0) [[likely]]
        return true;
    unlock();
    return false;
}

bool BorrowFlag::take(ThreadState& thread, BorrowRecord& record) {
    // Inside a call of this thread on the same flag, which runs Python code
    // now: only a read inside a read goes on.
    for (const BorrowRecord* held = thread.borrows; held != nullptr; held = held->outer) {
        if (held->flag != this) continue;
        if (record.access == Access::exclusive || held->access == Access::exclusive) return false;
        readers_.fetch_add(1);
        thread.borrows = &record;
        return true;
    }
    if (record.access == Access::shared) {
        if (!take_shared(thread)) return false;
        thread.borrows = &record;
        return true;
    }
    return take_exclusive(thread, record);
}

bool BorrowFlag::take_shared(ThreadState& thread) {
    lock(thread);  // waits for a writer's native work
    if (writer_.load(std::memory_order_relaxed)) {
        unlock();  // a writer that runs Python code
        return false;
    }
    readers_.fetch_add(1);
    if (!open_.load(std::memory_order_relaxed) && --recorded_reads_left_ == 0) open_.store(true);
    unlock();
    return true;
}

bool BorrowFlag::take_exclusive(ThreadState& thread, BorrowRecord& record) {
    lock(thread);  // waits for another writer's native work
    if (writer_.load(std::memory_order_relaxed) || readers_in_python_.load() != 0) {
        unlock();
        return false;
    }
    // Only a holder of mutex_ sets writer_, and it found it clear.
    writer_.store(true);
    // On the thread's list from here, so that an unwind at exit, or a fork,
    // while it waits for readers gives it back.
    thread.borrows = &record;
    struct Taking {
        ThreadState& thread;
        BorrowFlag& flag;
        const BorrowRecord& record;
        bool settled = false;
        ~Taking() {
            if (!settled) flag.give_back(thread, record);
        }
    } taking{thread, *this, record};
    const bool taken = wait_for_readers();
    taking.settled = taken;
    return taken;
}

// Holding mutex_ with writer_ set: no reader can come in, and those in
// finish their native work, or run Python code and make this writer give up.
bool BorrowFlag::wait_for_readers() {
    assert(writer_.load());
    if (open_.load(std::memory_order_relaxed)) {
        open_.store(false);
        if (!wait_for_unrecorded_reads()) {
            open_.store(true);  // a read still in: the next writer looks again
            return false;
        }
    }
    recorded_reads_left_ = reads_before_open;
    for (;;) {
        const std::uint32_t seen = changes_.load();
        if (readers_in_python_.load() != 0) return false;
        if (readers_.load() == 0) return true;
        detached([&] { changes_.wait(seen); });
    }
}

bool BorrowFlag::wait_for_unrecorded_reads() {
    const std::uintptr_t reading = address();
    const auto reading_this = [reading](const ThreadState& other) noexcept {
        return (other.unrecorded_read.load() & ~read_runs_python) == reading;
    };
    while (ThreadState* const reader = ThreadState::find_pinned(reading_this)) {
        struct Pinned {
            ThreadState* reader;
            ~Pinned() { reader->unpin(); }
        } pinned{reader};
        std::uintptr_t read = reader->unrecorded_read.load();
        while (read == reading) {
            detached([&] { reader->unrecorded_read.wait(reading); });
            read = reader->unrecorded_read.load();
        }
        if (read == (reading | read_runs_python)) return false;
    }
    return true;
}

void BorrowFlag::wake_writer() noexcept {
    if (!writer_.load()) return;
    changes_.fetch_add(1);
    changes_.notify_all();
}

void BorrowFlag::give_back(ThreadState& thread, const BorrowRecord& record) noexcept {
    thread.borrows = record.outer;
    if (record.access == Access::shared) {
        if (record.running_python) leave_readers_in_python();
        leave_readers();
        wake_writer();
        return;
    }
    assert(writer_.load());
    writer_.store(false);
    if (!record.running_python) unlock();
}

void BorrowFlag::enter_python(BorrowRecord& record) noexcept {
    record.running_python = true;
    if (record.access == Access::shared) {
        readers_in_python_.fetch_add(1);
        wake_writer();  // a waiting writer gives up
    } else {
        unlock();  // whoever takes mutex_ now finds writer_ set, and gives up
    }
}

void BorrowFlag::leave_python(ThreadState& thread, BorrowRecord& record) {
    if (record.access == Access::shared) {
        leave_readers_in_python();
        record.running_python = false;
        return;
    }
    // Not while the interpreter finalizes: a wait there may end the thread,
    // and may do so while a failure is already unwinding it. The writer then
    // goes on holding only writer_, which others meet as a writer running
    // Python code. On a thread being ended at exit, the borrow is given back
    // next.
    if (Py_IsFinalizing() || !may_release_references()) return;
    // Only callers that look and give up, or readers registering, hold it
    // meanwhile: a short wait.
    lock(thread);
    record.running_python = false;
}

void BorrowFlag::forget(const BorrowRecord& record) noexcept {
    if (record.access == Access::shared) {
        if (record.running_python) leave_readers_in_python();
        leave_readers();
        return;
    }
    writer_.store(false);
    if (!record.running_python) forget_mutex();
}

}  // namespace lorvex

#endif
