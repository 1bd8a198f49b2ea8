// Ordinary failures as values.
//
// An ErrorValue is either prepared (an exception type and a message, turned
// into Python objects only when raised, so a dropped one costs no object),
// a conversion failure (the offending value's type and the wanted kind; its
// message is made on demand), or taken (the exact exception triple fetched
// from the interpreter, handed back untouched so the caller sees their own
// exception with its traceback). Only entry-point guards raise them.
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <variant>

#include "boundary/ref.hpp"

namespace lorvex {

enum class ExceptionKind { system_error, type_error, runtime_error };

class ErrorValue {
public:
    [[nodiscard]] static ErrorValue prepared(ExceptionKind kind, std::string message) {
        return ErrorValue(Prepared{kind, std::move(message)});
    }
    // "'<type name>' object cannot be converted to '<target>'"
    [[nodiscard]] static ErrorValue conversion_failure(PyObject* value, const char* target) {
        return ErrorValue(Conversion{py::OwnedRef::share(reinterpret_cast<PyObject*>(Py_TYPE(value))), target});
    }
    [[nodiscard]] static ErrorValue taken(py::OwnedRef type, py::OwnedRef value, py::OwnedRef traceback) {
        return ErrorValue(Taken{std::move(type), std::move(value), std::move(traceback)});
    }

    // Whether raising this gives exactly a TypeError (not a subclass).
    [[nodiscard]] bool is_exact_type_error() const noexcept;
    // Whether raising this gives an Exception: not an interrupt such as
    // KeyboardInterrupt or SystemExit.
    [[nodiscard]] bool derives_from_exception() const noexcept;

private:
    friend void restore_error(ErrorValue error);
    friend ErrorValue label_argument_error(const char* name, ErrorValue error);

    struct Prepared {
        ExceptionKind kind;
        std::string message;
    };
    struct Conversion {
        py::OwnedRef type;
        const char* target;
    };
    struct Taken {
        py::OwnedRef type, value, traceback;
    };
    template <class Form>
    explicit ErrorValue(Form form) : form_(std::move(form)) {}

    std::variant<Prepared, Conversion, Taken> form_;
};

// Makes `error` the interpreter's pending exception. Reading a conversion
// failure's type name runs Python code, so this can raise a resumed failure.
void restore_error(ErrorValue error);

// Takes the pending exception, or nothing when none is pending. A pending
// panic exception is not handed on: it is printed and resumed as a native
// failure (this does not return then).
[[nodiscard]] std::optional<ErrorValue> take_error();

// Like take_error, for an API call that reported failure: when nothing is
// pending gives SystemError "attempted to fetch exception but none was set".
[[nodiscard]] ErrorValue fetch_error();

// The interpreter could not create an object we need: print its exception
// the standard way and raise "Python API call failed".
[[noreturn]] void api_call_failed(std::source_location where = std::source_location::current());

// The text of a conversion failure for `type` (borrowed).
[[nodiscard]] std::string conversion_failure_message(PyObject* type, const char* target);

// Makes the panic exception pending with `message` as its only argument.
// If the interpreter cannot make the exception, its own error (normally
// MemoryError) is left pending instead. Not noexcept: making objects can run
// finalizers, and the interpreter may end this thread in one at exit.
void raise_panic_exception(const std::string& message);

}  // namespace lorvex
