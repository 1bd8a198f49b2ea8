// Ordinary failures as values.
//
// An operation that fails in an ordinary way gives an ErrorValue instead of
// its result, and only an entry point's guard raises it (restore_error).
// It has one of three forms:
// - prepared: an exception type and a message, turned into Python objects
//   only when raised, so that a dropped one costs no object;
// - a conversion failure: the offending value's type and the wanted kind,
//   whose message "'<type name>' object cannot be converted to '<target>'"
//   is made only when it is raised or read;
// - taken: the exception triple fetched from the interpreter, handed back
//   untouched, so that the caller sees their own exception with its
//   traceback.
// An ErrorValue owns what it holds; dropping one unraised releases it and
// raises nothing.
#pragma once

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

    // What a method raises when converting its argument `name` failed with
    // this error: exactly a TypeError becomes a new TypeError
    // "argument '<name>': <its text>" with the same cause; anything else is
    // passed on unchanged. Reading the text can run Python code.
    [[nodiscard]] ErrorValue label_argument_error(const char* name) &&;

private:
    friend void restore_error(ErrorValue error);
    friend void discard(ErrorValue error);

    struct Prepared {
        ExceptionKind kind;
        std::string message;
    };
    struct Conversion {
        py::OwnedRef type;
        const char* target;

        [[nodiscard]] std::string message() const;
    };
    struct Taken {
        py::OwnedRef type, value, traceback;
    };
    template <class Form>
    explicit ErrorValue(Form form) : form_(std::move(form)) {}

    std::variant<Prepared, Conversion, Taken> form_;
};

// Drops `error` unraised. What it holds is kept to the end of the running
// call (see temporaries.hpp): releasing an exception can run Python code.
void discard(ErrorValue error);

// Makes `error` the interpreter's pending exception. Reading a conversion
// failure's type name runs Python code, so this can raise a resumed failure.
void restore_error(ErrorValue error);

}  // namespace lorvex
