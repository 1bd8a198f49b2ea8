/*
 * Reports trapped native failures on the C standard error stream and raises them as NativeFailure,
 * aborting the process when a second failure arrives on a thread that already has one unwinding.
 * panic writes a report before it throws, while resume_panic throws without one. Each thread's
 * failures_in_flight count, read through ThreadState::current(), is what tells a double failure. A
 * backtrace is shown for a double failure always, and otherwise only when LORVEX_BACKTRACE asks
 * for one.
 */
#include "boundary/native_failure.hpp"

#include <execinfo.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lorvex {
namespace {
std::atomic<bool> reported_before{false};

constexpr const char* backtrace_variable = "LORVEX_BACKTRACE";

bool backtrace_wanted() noexcept {
    const char* setting = std::getenv(backtrace_variable);
    // Unset, empty and "0" all mean no backtrace; any other value, "1" or "full" alike, asks for
    // one.
    return setting != nullptr && setting[0] != '\0' && std::strcmp(setting, "0") != 0;
}

void write_backtrace() noexcept {
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    std::fputs("stack backtrace:\n", stderr);
    // Flushed first because the frames are written straight to descriptor 2, past the stream's
    // buffer, and would otherwise come out ahead of the header.
    std::fflush(stderr);
    ::backtrace_symbols_fd(frames, n, 2);
}

// A double failure always shows where it happened; any other report only
// when the environment asks for it.
enum class Backtrace { if_asked, always };

// Nothing here touches the interpreter: the report goes to the C stream,
// which is where it must appear even if Python's sys.stderr is redirected.
void report(const std::string& message, const std::source_location& where, Backtrace backtrace) noexcept {
    std::fprintf(stderr, "thread '<unnamed>' panicked at '");
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fprintf(stderr, "', %s:%u:%u\n", where.file_name(), static_cast<unsigned>(where.line()),
                 static_cast<unsigned>(where.column()));
    // Set by every report, including ones that print a backtrace, so the hint appears at most once
    // per process even when threads report at once.
    const bool first = !reported_before.exchange(true);
    if (backtrace == Backtrace::always || backtrace_wanted()) {
        write_backtrace();
    } else if (first) {
        std::fprintf(stderr, "note: run with `%s=1` environment variable to display a backtrace\n", backtrace_variable);
    }
    std::fflush(stderr);
}

[[noreturn]] void double_failure(const std::string& message, const std::source_location& where) noexcept {
    report(message, where, Backtrace::always);
    std::fputs("thread panicked while panicking. aborting.\n", stderr);
    std::fflush(stderr);
    std::abort();
}
}  // namespace

void panic(std::string message, std::source_location where) {
    int& in_flight = ThreadState::current().failures_in_flight;
    // A count above zero means a failure is already unwinding on this thread; the count rises only
    // after the report, just before the throw.
    if (in_flight > 0) double_failure(message, where);
    report(message, where, Backtrace::if_asked);
    ++in_flight;
    throw NativeFailure(std::move(message));
}

void resume_panic(std::string message) {
    int& in_flight = ThreadState::current().failures_in_flight;
    // The location given is this function's own, since a resumed panic carries none.
    if (in_flight > 0) double_failure(message, std::source_location::current());
    ++in_flight;
    throw NativeFailure(std::move(message));
}

void fatal_runtime_error(const char* what) noexcept {
    std::fprintf(stderr, "fatal runtime error: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace lorvex
