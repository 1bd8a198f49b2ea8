// Trapped native failures: NativeFailure and panic(), their report, the
// count of failures in flight that tells a double failure, and the panic
// exception they become in Python. Why a failure unwinds to the guard and
// what the panic class is: docs/design.md, "Failures".
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <utility>

#include "boundary/thread_state.hpp"

// A condition the native side cannot continue from: the only C++ exception
// type the guards expect besides std::bad_alloc.

namespace lorvex {

class NativeFailure final : public std::exception {
public:
    explicit NativeFailure(std::string message) : message_(std::move(message)) {}
    [[nodiscard]] const char* what() const noexcept override { return message_.c_str(); }
    [[nodiscard]] const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

// Raises a native failure after writing its report.
[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// Raises a native failure for a panic exception fetched from Python; the
// caller has already written the resumption lines, so no report is written.
[[noreturn]] void resume_panic(std::string message);

// Writes the two lines that come before the printout of a panic exception
// fetched from Python, the way a report is written (never waiting for room
// with the interpreter lock held).
void write_resumption_banner();

// Ends the process after writing "fatal runtime error: <what>".
[[noreturn]] void fatal_runtime_error(const char* what) noexcept;

namespace failure_tracking {
// Each entry-point guard counts the failures on their way to it; a failure
// raised while one is already on its way (from a destructor during
// unwinding, say) cannot be reported to anyone and aborts the process.
class Scope {
public:
    explicit Scope(ThreadState& thread) noexcept
        : thread_(thread), saved_(std::exchange(thread.failures_in_flight, 0)) {}
    ~Scope() { thread_.failures_in_flight = saved_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    // The guard has caught the failure that was on its way.
    void caught() noexcept { thread_.failures_in_flight = 0; }

private:
    ThreadState& thread_;
    int saved_;
};
}  // namespace failure_tracking

}  // namespace lorvex

// The panic exception: one class per process, derived from BaseException,
// made on first need, never released, and not placed in the module.

namespace lorvex {

// Borrowed; made on first use and kept for the life of the process. Null
// with the interpreter's exception pending if it cannot be made.
[[nodiscard]] PyObject* panic_exception_type();

// Whether the class has been made in this process.
[[nodiscard]] bool panic_class_made() noexcept;

// Makes the panic exception pending with `message` as its only argument.
// If the interpreter cannot make the exception, its own error (normally
// MemoryError) is left pending instead. Not noexcept: making objects can run
// finalizers, and the interpreter may end this thread in one at exit.
void raise_panic_exception(const std::string& message);

}  // namespace lorvex
