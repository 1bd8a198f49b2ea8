// The report of a native failure, written straight to the process's
// standard error, the double-failure check, and the panic exception. Why:
// docs/design.md, "Failures".

#include "boundary/panic.hpp"

#include <execinfo.h>
#include <limits.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string_view>

namespace lorvex {
namespace {
std::atomic<bool> reported_before{false};

constexpr const char* backtrace_variable = "LORVEX_BACKTRACE";

bool backtrace_wanted() noexcept {
    const char* setting = std::getenv(backtrace_variable);
    return setting != nullptr && setting[0] != '\0' && std::strcmp(setting, "0") != 0;
}

// Whether this thread may let the interpreter lock go while it waits for
// room on standard error, and take it back: it must hold it, and the
// interpreter must not be finalizing, where no other thread runs Python code
// any more and a thread other than the finalizing one asking for the lock
// back would be ended.
bool may_let_lock_go() noexcept {
    return !internals::finalizing() && attached_thread() != nullptr;
}

#ifdef SYS_pwritev2
// RWF_NOWAIT (Linux 4.14; pipes honour it from 5.x): written out, since the
// C library's headers may predate it.
constexpr long nowait_flag = 0x00000008;
#endif

// Pieces of at most PIPE_BUF bytes: a pipe takes such a write whole or not
// at all, so lines of several threads' reports never mix there.
constexpr std::size_t piece_limit = PIPE_BUF;

// Writes one piece if the descriptor takes it now, without waiting: the
// number of bytes written, or -1 with errno (EAGAIN where it would wait).
ssize_t write_now(const char* data, std::size_t size) noexcept {
    size = std::min(size, piece_limit);
#ifdef SYS_pwritev2
    // The descriptor may be shared with other processes, so its own
    // blocking mode is left alone: the flag asks this one write not to wait.
    // Called as the system call it is: the C library's wrapper is newer
    // than the oldest one the wheels run on. Offset -1: the file position.
    iovec piece{const_cast<char*>(data), size};
    const long written = ::syscall(SYS_pwritev2, STDERR_FILENO, &piece, 1, -1L, 0L, nowait_flag);
    if (written >= 0 || (errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS)) return written;
#endif
    // A kernel without that flag for this kind of file: a pipe with room
    // for one piece takes it at once.
    pollfd ready{STDERR_FILENO, POLLOUT, 0};
    const int polled = ::poll(&ready, 1, 0);
    if (polled < 0) return -1;
    if (polled == 0) {
        errno = EAGAIN;
        return -1;
    }
    return ::write(STDERR_FILENO, data, size);
}

// Waits for room and writes one piece, with the interpreter lock let go
// where it may be: whoever drains the descriptor (a Python thread reading a
// pipe, say) may need the lock to do it. Not noexcept: at exit the
// interpreter may end this thread as it takes the lock back, by unwinding.
ssize_t write_waiting(const char* data, std::size_t size) {
    PyThreadState* const saved = may_let_lock_go() ? PyEval_SaveThread() : nullptr;
    pollfd ready{STDERR_FILENO, POLLOUT, 0};
    ssize_t written = ::poll(&ready, 1, -1);
    if (written >= 0) written = ::write(STDERR_FILENO, data, std::min(size, piece_limit));
    const int error = errno;
    if (saved != nullptr) PyEval_RestoreThread(saved);
    errno = error;
    return written;
}

// Writes all of `data`; false if a signal interrupted a wait for room, and
// the rest of the report is then dropped: an interrupt (Ctrl-C on a
// stalled reader) must be able to end the wait, and the interpreter handles
// the signal itself once the call returns.
bool write_all(const char* data, std::size_t left) {
    while (left > 0) {
        ssize_t written = write_now(data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            written = write_waiting(data, left);
            if (written < 0 && errno == EINTR) return false;
        }
        if (written <= 0) return true;  // nowhere to write to: nothing more to do
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

// The parts of one line, joined on the stack, or in memory taken for a long
// line, and written as one piece where it fits in one; only when there is
// no memory for it are the parts written one by one. Nothing here touches
// the interpreter but the lock: the report goes to the process's standard
// error, which is where it must appear even if Python's sys.stderr is
// redirected. False if an interrupt ended the writing.
bool write_line(std::initializer_list<std::string_view> parts) {
    std::fflush(stderr);  // whatever the C stream holds goes first
    std::size_t size = 0;
    for (std::string_view part : parts) size += part.size();
    char on_stack[512];
    std::unique_ptr<char[]> taken;
    char* line = on_stack;
    if (size > sizeof on_stack) {
        taken.reset(new (std::nothrow) char[size]);
        line = taken.get();
    }
    if (line == nullptr) {
        for (std::string_view part : parts)
            if (!write_all(part.data(), part.size())) return false;
        return true;
    }
    std::size_t at = 0;
    for (std::string_view part : parts) {
        std::memcpy(line + at, part.data(), part.size());
        at += part.size();
    }
    return write_all(line, size);
}

bool write_backtrace() {
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    if (!write_line({"stack backtrace:\n"})) return false;
    std::unique_ptr<char*, decltype(&std::free)> names(::backtrace_symbols(frames, n), &std::free);
    if (!names) {
        ::backtrace_symbols_fd(frames, n, STDERR_FILENO);  // no memory: one plain write per frame
        return true;
    }
    for (int i = 0; i < n; ++i)
        if (!write_line({"  ", names.get()[i], "\n"})) return false;
    return true;
}

// A double failure always shows where it happened; any other report only
// when the environment asks for it.
enum class Backtrace { if_asked, always };

void report(const std::string& message, const std::source_location& where, Backtrace backtrace) {
    char numbers[32];
    const int length = std::snprintf(numbers, sizeof numbers, ":%u:%u\n", static_cast<unsigned>(where.line()),
                                     static_cast<unsigned>(where.column()));
    const bool whole = write_line({"thread '<unnamed>' panicked at '", message, "', ", where.file_name(),
                                   std::string_view(numbers, length > 0 ? static_cast<std::size_t>(length) : 0)});
    const bool first = !reported_before.exchange(true);
    if (!whole) return;
    if (backtrace == Backtrace::always || backtrace_wanted()) {
        (void)write_backtrace();
    } else if (first) {
        (void)write_line({"note: run with `", backtrace_variable, "=1` environment variable to display a backtrace\n"});
    }
}

[[noreturn]] void double_failure(const std::string& message, const std::source_location& where) noexcept {
    report(message, where, Backtrace::always);
    (void)write_line({"thread panicked while panicking. aborting.\n"});
    std::abort();
}
}  // namespace

void panic(std::string message, std::source_location where) {
    int& in_flight = ThreadState::current().failures_in_flight;
    if (in_flight > 0) double_failure(message, where);
    report(message, where, Backtrace::if_asked);
    ++in_flight;
    throw NativeFailure(std::move(message));
}

void resume_panic(std::string message) {
    int& in_flight = ThreadState::current().failures_in_flight;
    if (in_flight > 0) double_failure(message, std::source_location::current());
    ++in_flight;
    throw NativeFailure(std::move(message));
}

void write_resumption_banner() {
    if (write_line({"lorvex: resuming a native panic that was fetched from Python as the panic exception\n"}))
        (void)write_line({"Python stack trace below:\n"});
}

void fatal_runtime_error(const char* what) noexcept {
    (void)write_line({"fatal runtime error: ", what, "\n"});
    std::abort();
}

}  // namespace lorvex

namespace lorvex {
namespace {
OnceCell panic_class;

// Not in the lorvex module on purpose: the class belongs to the native
// runtime underneath it, and Python code reaches it through caught instances.
constexpr const char* panic_name = "native_runtime.PanicException";
constexpr const char* panic_doc =
    "\n"
    "The exception raised when native code called from Python panics.\n"
    "\n"
    "Like SystemExit, this exception is derived from BaseException so that\n"
    "it will typically propagate all the way through the stack and cause the\n"
    "Python interpreter to exit.\n";
}  // namespace

PyObject* panic_exception_type() {
    return panic_class.get(
        [] { return PyErr_NewExceptionWithDoc(panic_name, panic_doc, PyExc_BaseException, nullptr); });
}

bool panic_class_made() noexcept { return panic_class.kept() != nullptr; }

void raise_panic_exception(const std::string& message) {
    PyObject* type = panic_exception_type();
    if (type == nullptr) return;
    py::OwnedRef text =
        py::OwnedRef::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    if (!text) return;
    // One-tuple form: the panic exception is raised with its message as args.
    py::OwnedRef args = py::OwnedRef::steal(PyTuple_New(1));
    if (!args) return;
    PyTuple_SET_ITEM(args.get(), 0, text.release());
    Py_INCREF(type);
    PyErr_Restore(type, args.release(), nullptr);
}

}  // namespace lorvex
