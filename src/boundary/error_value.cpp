#include "boundary/error_value.hpp"

#include "boundary/object_text.hpp"
#include "boundary/pending_error.hpp"
#include "boundary/running_python.hpp"
#include "boundary/temporaries.hpp"
#include "boundary/type_name.hpp"

namespace lorvex {
namespace {

PyObject* builtin_type(ExceptionKind kind) noexcept {
    switch (kind) {
        case ExceptionKind::system_error:
            return PyExc_SystemError;
        case ExceptionKind::type_error:
            return PyExc_TypeError;
        case ExceptionKind::runtime_error:
            return PyExc_RuntimeError;
    }
    return PyExc_SystemError;
}

// A message lorvex cannot make is, like any object it cannot make, the
// panic "Python API call failed"; only when even that cannot be made does
// the interpreter's MemoryError stay pending instead.
void restore_text(PyObject* type, const std::string& message) {
    PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
    if (text == nullptr) api_call_failed();
    Py_INCREF(type);
    PyErr_Restore(type, text, nullptr);
}

}  // namespace

bool ErrorValue::is_exact_type_error() const noexcept {
    if (const auto* prepared = std::get_if<Prepared>(&form_)) return prepared->kind == ExceptionKind::type_error;
    if (std::holds_alternative<Conversion>(form_)) return true;
    return std::get<Taken>(form_).type.get() == PyExc_TypeError;
}

bool ErrorValue::derives_from_exception() const noexcept {
    if (const auto* taken = std::get_if<Taken>(&form_))
        return PyErr_GivenExceptionMatches(taken->type.get(), PyExc_Exception) != 0;
    return true;  // prepared errors and conversion failures are built-in Exceptions
}

std::string ErrorValue::Conversion::message() const {
    std::string text = "'";
    text.append(type_name(type.get())).append("' object cannot be converted to '").append(target).append("'");
    return text;
}

ErrorValue ErrorValue::label_argument_error(const char* name) && {
    if (!is_exact_type_error()) return std::move(*this);
    // Reading the error's text may run Python code: object_text and
    // type_name count it as such where it can. Making an exact TypeError
    // runs none, and releasing the error waits for the end of the call.

    std::string text;
    py::OwnedRef cause;
    if (auto* taken = std::get_if<Taken>(&form_)) {
        PyObject* type = taken->type.release();
        PyObject* value = taken->value.release();
        PyObject* traceback = taken->traceback.release();
        PyErr_NormalizeException(&type, &value, &traceback);
        taken->type = py::OwnedRef::steal(type);
        taken->value = py::OwnedRef::steal(value);
        taken->traceback = py::OwnedRef::steal(traceback);
        // Making the instance can fail (no memory for it): the triple then
        // holds that failure instead, which is passed on as it is rather than
        // dressed up as a TypeError with its empty text.
        if (taken->type.get() != PyExc_TypeError) return std::move(*this);
        // Kept alive by the call's temporaries from here on.
        PyObject* const exception = value;
        discard(std::move(*this));
        if (exception != nullptr) {
            text = object_text(exception);
            cause = py::OwnedRef::steal(PyException_GetCause(exception));
        }
    } else if (auto* prepared = std::get_if<Prepared>(&form_)) {
        text = std::move(prepared->message);
    } else {
        text = std::get<Conversion>(form_).message();
    }

    const std::string message = std::string("argument '") + name + "': " + text;
    const auto message_object =
        py::OwnedRef::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    if (!message_object) api_call_failed();
    auto labelled = py::OwnedRef::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, message_object.get(), nullptr));
    if (!labelled) api_call_failed();
    PyException_SetCause(labelled.get(), cause.release());
    return ErrorValue::taken(py::OwnedRef::share(PyExc_TypeError), std::move(labelled), py::OwnedRef());
}

void discard(ErrorValue error) {
    if (auto* taken = std::get_if<ErrorValue::Taken>(&error.form_)) {
        discard(std::move(taken->value));
        discard(std::move(taken->traceback));
        discard(std::move(taken->type));
    } else if (auto* conversion = std::get_if<ErrorValue::Conversion>(&error.form_)) {
        discard(std::move(conversion->type));
    }
}

void restore_error(ErrorValue error) {
    if (auto* taken = std::get_if<ErrorValue::Taken>(&error.form_)) {
        PyErr_Restore(taken->type.release(), taken->value.release(), taken->traceback.release());
    } else if (auto* prepared = std::get_if<ErrorValue::Prepared>(&error.form_)) {
        restore_text(builtin_type(prepared->kind), prepared->message);
    } else {
        restore_text(PyExc_TypeError, std::get<ErrorValue::Conversion>(error.form_).message());
    }
}

}  // namespace lorvex
