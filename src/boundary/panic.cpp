// The report of a native failure, written straight to the process's
// standard error, the double-failure check, and the panic exception.

#include "boundary/panic.hpp"

#include <execinfo.h>
#include <unistd.h>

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

// Each line goes to the descriptor in one write, so that lines of reports
// from several threads at once never mix (a line written by several calls
// may be split by another thread's line). Nothing here touches the
// interpreter: the report goes to the process's standard error, which is
// where it must appear even if Python's sys.stderr is redirected.
void write_all(const char* data, std::size_t left) noexcept {
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

// The parts of one line, joined on the stack, or in memory taken for a long
// line; only when there is none for it are the parts written one by one.
void write_line(std::initializer_list<std::string_view> parts) noexcept {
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
        for (std::string_view part : parts) write_all(part.data(), part.size());
        return;
    }
    std::size_t at = 0;
    for (std::string_view part : parts) {
        std::memcpy(line + at, part.data(), part.size());
        at += part.size();
    }
    write_all(line, size);
}

void write_backtrace() noexcept {
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    write_line({"stack backtrace:\n"});
    // One write per frame.
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

// A double failure always shows where it happened; any other report only
// when the environment asks for it.
enum class Backtrace { if_asked, always };

void report(const std::string& message, const std::source_location& where, Backtrace backtrace) noexcept {
    char numbers[32];
    const int length = std::snprintf(numbers, sizeof numbers, ":%u:%u\n", static_cast<unsigned>(where.line()),
                                     static_cast<unsigned>(where.column()));
    write_line({"thread '<unnamed>' panicked at '", message, "', ", where.file_name(),
                std::string_view(numbers, length > 0 ? static_cast<std::size_t>(length) : 0)});
    const bool first = !reported_before.exchange(true);
    if (backtrace == Backtrace::always || backtrace_wanted()) {
        write_backtrace();
    } else if (first) {
        write_line({"note: run with `", backtrace_variable, "=1` environment variable to display a backtrace\n"});
    }
}

[[noreturn]] void double_failure(const std::string& message, const std::source_location& where) noexcept {
    report(message, where, Backtrace::always);
    write_line({"thread panicked while panicking. aborting.\n"});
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

void fatal_runtime_error(const char* what) noexcept {
    write_line({"fatal runtime error: ", what, "\n"});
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
