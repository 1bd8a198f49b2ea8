// The contended side of the borrow flag (waiting, phase-fair), unrecorded
// reads, the marks of Python code, and the fork handlers (docs/design.md,
// "Borrows and threads" and "Fork").

#include "module/borrow.hpp"

#include <pthread.h>

#include <thread>

namespace lorvex {

// A reader or writer waiting for a flag: counted on it, and noted on its
// thread for the child of a fork. Settled once the wait ends in the flag
// taken or refused; unsettled, its destructor runs only on the way out of a
// thread that the interpreter ends at exit while it waits, and takes the
// count back (the main thread may still read the object then). Only the
// word is touched there, never the interpreter.
class WaitingReader {
public:
    WaitingReader(ThreadState& thread, BorrowFlag& flag, std::uint32_t phase) noexcept
        : thread_(thread), flag_(flag), phase_(phase) {
        thread.note_wait(&flag, Access::shared, phase);
    }
    WaitingReader(const WaitingReader&) = delete;
    WaitingReader& operator=(const WaitingReader&) = delete;
    ~WaitingReader() {
        thread_.note_wait(nullptr, Access::shared, 0);
        if (!settled_) flag_.forget_waiting(Access::shared, phase_);
    }
    void settle() noexcept { settled_ = true; }

private:
    ThreadState& thread_;
    BorrowFlag& flag_;
    std::uint32_t phase_;
    bool settled_ = false;
};

class WaitingWriter {
public:
    WaitingWriter(ThreadState& thread, BorrowFlag& flag) noexcept : thread_(thread), flag_(flag) {
        flag.word_.fetch_add(BorrowFlag::one_waiting_writer);
        thread.note_wait(&flag, Access::exclusive, 0);
    }
    WaitingWriter(const WaitingWriter&) = delete;
    WaitingWriter& operator=(const WaitingWriter&) = delete;
    ~WaitingWriter() {
        thread_.note_wait(nullptr, Access::exclusive, 0);
        if (!settled_) flag_.forget_waiting(Access::exclusive, 0);
    }
    void settle() noexcept { settled_ = true; }

private:
    ThreadState& thread_;
    BorrowFlag& flag_;
    bool settled_ = false;
};

namespace {
constexpr bool holder_in_python(std::uint64_t word, std::uint64_t one_in_python, std::uint64_t holders) noexcept {
    return word >= one_in_python && (word & holders) != 0;
}
}  // namespace

bool BorrowFlag::take_contended(ThreadState& thread, Access access) {
    for (const BorrowRecord* held = thread.borrows; held != nullptr; held = held->outer) {
        if (held->flag != this) continue;
        if (access == Access::exclusive || held->access == Access::exclusive) return false;
        word_.fetch_add(one_reader);  // inside this thread's own shared borrow
        return true;
    }
    if (const Outcome outcome = try_take(access); outcome != Outcome::busy) return outcome == Outcome::taken;
    return access == Access::exclusive ? take_as_writer(thread) : take_as_reader(thread);
}

bool BorrowFlag::take_as_reader(ThreadState& thread) {
    std::uint64_t word = word_.load();
    for (;;) {
        if (holder_in_python(word, one_in_python, exclusive_bit)) return false;
        if ((word & (exclusive_bit | waiting_writers_mask)) == 0) {
            if (word_.compare_exchange_weak(word, word + one_reader)) return true;
        } else if (word_.compare_exchange_weak(word, word + one_waiting_reader)) {
            break;
        }
    }
    // Behind the writer that holds the flag or waits for it: let in when it
    // gives the flag back or gives up, which starts a new phase.
    const std::uint32_t phase = phase_of(word);
    WaitingReader waiting(thread, *this, phase);
    for (;;) {
        wait_detached([&](std::uint64_t now) {
            return phase_of(now) != phase || holder_in_python(now, one_in_python, exclusive_bit);
        });
        word = word_.load();
        while (phase_of(word) == phase) {
            if (!holder_in_python(word, one_in_python, exclusive_bit)) break;
            if (word_.compare_exchange_weak(word, word - one_waiting_reader)) {
                waiting.settle();
                return false;
            }
        }
        if (phase_of(word) != phase) {
            waiting.settle();
            return true;
        }
    }
}

bool BorrowFlag::take_as_writer(ThreadState& thread) {
    WaitingWriter waiting(thread, *this);
    for (;;) {
        std::uint64_t word = word_.load();
        for (;;) {
            if (holder_in_python(word, one_in_python, holders_mask)) {
                std::uint64_t left = word - one_waiting_writer;
                if ((left & (exclusive_bit | waiting_writers_mask)) == 0) left = let_readers_in(left);
                if (!word_.compare_exchange_weak(word, left)) continue;
                waiting.settle();
                if (left != word - one_waiting_writer) word_.notify_all();
                return false;
            }
            if ((word & holders_mask) != 0) break;
            const std::uint64_t taken = ((word - one_waiting_writer) & ~bias_bit) | exclusive_bit;
            if (!word_.compare_exchange_weak(word, taken)) continue;
            waiting.settle();
            return (word & bias_bit) == 0 || wait_for_unrecorded_reads();
        }
        wait_detached([&](std::uint64_t now) {
            return (now & holders_mask) == 0 || holder_in_python(now, one_in_python, holders_mask);
        });
    }
}

void BorrowFlag::release_exclusive() noexcept {
    std::uint64_t word = word_.load();
    // The readers that waited behind this writer go before any other writer.
    while (!word_.compare_exchange_weak(word, let_readers_in(word - exclusive_bit))) {
    }
    if ((word & waiters_mask) != 0) word_.notify_all();
}

void BorrowFlag::forget_waiting(Access access, std::uint32_t phase) noexcept {
    std::uint64_t word = word_.load();
    for (;;) {
        std::uint64_t left;
        if (access == Access::exclusive) {
            left = word - one_waiting_writer;
            if ((left & (exclusive_bit | waiting_writers_mask)) == 0) left = let_readers_in(left);
        } else {
            // Let in meanwhile: it holds the flag now.
            left = phase_of(word) == phase ? word - one_waiting_reader : word - one_reader;
        }
        if (word_.compare_exchange_weak(word, left)) break;
    }
    if ((word & waiters_mask) != 0) word_.notify_all();
}

void BorrowFlag::count_recorded_read() noexcept {
    std::uint32_t left = recorded_reads_left_.load(std::memory_order_relaxed);
    while (left > 1)
        if (recorded_reads_left_.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return;
    // Held by this reader, the flag has no writer to mind the bias.
    word_.fetch_or(bias_bit);
}

// Attached: the reads do native work only and end soon, and a fork or a
// collection that stops the world waits for them as it would for this call.
// The list of threads is not held meanwhile: a writer of another object,
// and a thread making its record, go on. A read that runs Python code after
// all refuses the writer, which gives the flag back, bias and all, so that
// the next writer looks for the reads again.
bool BorrowFlag::wait_for_unrecorded_reads() noexcept {
    const std::uintptr_t reading = address();
    const auto reading_this = [reading](const ThreadState& other) noexcept {
        return (other.unrecorded_read.load() & ~read_runs_python) == reading;
    };
    while (ThreadState* const reader = ThreadState::find_pinned(reading_this)) {
        std::uintptr_t read = reader->unrecorded_read.load();
        for (; read == reading; read = reader->unrecorded_read.load()) reader->unrecorded_read.wait(read);
        reader->unpin();
        if (read == (reading | read_runs_python)) {
            refuse_taken_exclusive();
            return false;
        }
    }
    recorded_reads_left_.store(recorded_reads_before_bias, std::memory_order_relaxed);
    return true;
}

void BorrowFlag::refuse_taken_exclusive() noexcept {
    std::uint64_t word = word_.load();
    while (!word_.compare_exchange_weak(word, let_readers_in(word - exclusive_bit) | bias_bit)) {
    }
    if ((word & waiters_mask) != 0) word_.notify_all();
}

// Most holds last a microsecond or two (a small insert, a page): a waiter
// first looks again for about that long, still attached, before it sleeps;
// a collection that stops the world waits no longer for it than for the
// holder's own native work.
namespace {
inline void spin_pause(unsigned turn) noexcept {
    if (turn < 64) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    } else {
        std::this_thread::yield();
    }
}
constexpr unsigned spin_turns = 256;
}  // namespace

// Detached, a thread may not touch the interpreter, and it does not change
// the word either: only attached threads do (see the header).
template <class Done>
void BorrowFlag::wait_detached(Done&& done) const {
    for (unsigned turn = 0; turn < spin_turns; ++turn) {
        if (done(word_.load())) return;
        spin_pause(turn);
    }
    PyThreadState* const saved = PyEval_SaveThread();
    for (std::uint64_t word = word_.load(); !done(word); word = word_.load()) word_.wait(word);
    // At exit the interpreter may end this thread here, by unwinding it.
    PyEval_RestoreThread(saved);
}

}  // namespace lorvex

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

// Down to the first record already marked: an enclosing scope marked that
// one and all below it. A read not recorded on its flag is marked on the
// thread.
void RunningPythonScope::mark(ThreadState& thread) noexcept {
    if (const std::uintptr_t read = thread.unrecorded_read.load(std::memory_order_relaxed);
        read != 0 && (read & BorrowFlag::read_runs_python) == 0) {
        thread_ = &thread;
        unrecorded_read_ = read;
        thread.unrecorded_read.store(read | BorrowFlag::read_runs_python);
        thread.unrecorded_read.notify_all();
    }
    top_ = thread.borrows;
    for (BorrowRecord* record = top_; record != nullptr && !record->running_python; record = record->outer) {
        record->flag->enter_python(*record);
        ++marked_;
    }
}

// Borrows are nested like calls, and the scope inside the borrows it marks,
// so the marked records are still the top of the thread's list.
void RunningPythonScope::unmark() noexcept {
    BorrowRecord* record = top_;
    for (std::size_t n = marked_; n > 0; --n, record = record->outer) record->flag->leave_python(*record);
    if (unrecorded_read_ != 0) thread_->unrecorded_read.store(unrecorded_read_);
}

}  // namespace lorvex
