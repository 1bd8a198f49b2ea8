// Ordinary failures as values: ErrorValue, Result and Status, taking the
// interpreter's pending exception, and the type names and object text that
// messages show. Only an entry point's guard raises an error value. Why
// failures travel this way: docs/design.md, "Failures".
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <variant>

#include "boundary/python.hpp"

// Why an operation failed, in one of three forms: prepared (a type and a
// message), a conversion failure ("'<type name>' object cannot be converted
// to '<target>'", made only when raised or read), or taken from the
// interpreter and handed back untouched. It owns what it holds; dropping
// one unraised raises nothing.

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
    // Whether this is an exception taken from the interpreter that is an
    // AttributeError (or of a subclass of it).
    [[nodiscard]] bool is_taken_attribute_error() const noexcept;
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
// call (Temporaries): releasing an exception can run Python code.
void discard(ErrorValue error);

// Makes `error` the interpreter's pending exception. Reading a conversion
// failure's type name runs Python code, so this can raise a resumed failure.
void restore_error(ErrorValue error);

}  // namespace lorvex

// Result<T> holds exactly one of a value and the ErrorValue that explains
// why there is none; a Status holds nothing on success. take_error() is only
// valid on failure. Both are [[nodiscard]], so no failure is dropped by
// accident.

namespace lorvex {

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(ErrorValue error) : state_(std::in_place_index<1>, std::move(error)) {}

    [[nodiscard]] bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    [[nodiscard]] T& value() noexcept { return *std::get_if<0>(&state_); }
    T* operator->() noexcept { return &value(); }
    T& operator*() noexcept { return value(); }
    [[nodiscard]] ErrorValue take_error() noexcept { return std::move(*std::get_if<1>(&state_)); }

private:
    std::variant<T, ErrorValue> state_;
};

class [[nodiscard]] Status {
public:
    Status() noexcept = default;
    Status(ErrorValue error) : error_(std::move(error)) {}
    [[nodiscard]] bool ok() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    [[nodiscard]] ErrorValue take_error() noexcept { return std::move(*error_); }

private:
    std::optional<ErrorValue> error_;
};

}  // namespace lorvex

// Taking the interpreter's pending exception, which every interpreter call
// that reports failure is followed by: taken unnormalised, so that raising
// it again hands the caller the very exception and traceback they raised.

namespace lorvex {

// Takes the pending exception, or nothing when none is pending. A pending
// panic exception is not handed on: it is printed and resumed as a native
// failure (this does not return then).
[[nodiscard]] std::optional<ErrorValue> take_pending_error();

// Like take_pending_error, for an API call that reported failure: when
// nothing is pending gives SystemError "attempted to fetch exception but
// none was set".
[[nodiscard]] ErrorValue fetch_error();

// The interpreter could not create an object we need: print its exception
// the standard way and raise "Python API call failed".
[[noreturn]] void api_call_failed(std::source_location where = std::source_location::current());

}  // namespace lorvex

namespace lorvex {

// The name a conversion failure shows for `type` (borrowed), as UTF-8: its
// __qualname__, so a nested class reads Outer.Inner with no module part,
// looked up through an interned name made once. Reading it runs Python code
// (a metaclass may define __qualname__); a name that cannot be read, is not
// a str or has no UTF-8 form gives "<failed to extract type name>", and the
// exception raised on the way is dropped.
[[nodiscard]] std::string type_name(PyObject* type);

}  // namespace lorvex

namespace lorvex {

// str(object) as UTF-8, for an error message. Lone surrogates, which have
// no UTF-8 form, show as U+FFFD (one per byte of their surrogatepass
// encoding, as a lenient UTF-8 decoder would). If str() itself raises, the
// message cannot be made and a native failure is raised.
[[nodiscard]] std::string object_text(PyObject* object);

}  // namespace lorvex
