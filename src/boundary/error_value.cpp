#include "boundary/error_value.hpp"

#include <cstdio>

#include "boundary/made_once.hpp"
#include "boundary/native_failure.hpp"
#include "boundary/panic_type.hpp"
#include "boundary/running_python.hpp"

namespace lorvex {
namespace {
MadeOnce qualname_name;  // interned "__qualname__"

constexpr const char* unknown_type_name = "<failed to extract type name>";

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

void restore_text(PyObject* type, const std::string& message) noexcept {
    PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
    if (text == nullptr) return;  // the interpreter's MemoryError stays pending instead
    Py_INCREF(type);
    PyErr_Restore(type, text, nullptr);
}

// Reading the name can fail in ways the caller must not see (a metaclass
// property that raises, a non-str __qualname__): those give a fixed name.
std::string type_name(PyObject* type) {
    const RunningPython running;
    PyObject* const name = qualname_name.get([] { return PyUnicode_InternFromString("__qualname__"); });
    if (name == nullptr) {
        (void)fetch_error();
        return unknown_type_name;
    }
    const py::OwnedRef qualname = py::OwnedRef::steal(PyObject_GetAttr(type, name));
    if (!qualname) {
        (void)fetch_error();
        return unknown_type_name;
    }
    if (!PyUnicode_Check(qualname.get())) return unknown_type_name;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(qualname.get(), &size);
    if (utf8 == nullptr) {
        (void)fetch_error();
        return unknown_type_name;
    }
    return std::string(utf8, static_cast<std::size_t>(size));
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

std::string conversion_failure_message(PyObject* type, const char* target) {
    std::string message = "'";
    message.append(type_name(type)).append("' object cannot be converted to '").append(target).append("'");
    return message;
}

void restore_error(ErrorValue error) {
    if (auto* taken = std::get_if<ErrorValue::Taken>(&error.form_)) {
        PyErr_Restore(taken->type.release(), taken->value.release(), taken->traceback.release());
    } else if (auto* prepared = std::get_if<ErrorValue::Prepared>(&error.form_)) {
        restore_text(builtin_type(prepared->kind), prepared->message);
    } else {
        auto& conversion = std::get<ErrorValue::Conversion>(error.form_);
        restore_text(PyExc_TypeError, conversion_failure_message(conversion.type.get(), conversion.target));
    }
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

std::optional<ErrorValue> take_error() {
    PyObject *type_ptr = nullptr, *value_ptr = nullptr, *traceback_ptr = nullptr;
    PyErr_Fetch(&type_ptr, &value_ptr, &traceback_ptr);
    auto type = py::OwnedRef::steal(type_ptr);
    auto value = py::OwnedRef::steal(value_ptr);
    auto traceback = py::OwnedRef::steal(traceback_ptr);
    if (!type) return std::nullopt;

    PyObject* panic_type = panic_exception_type();
    if (panic_type == nullptr) {
        // Without the class no exception can be an instance of it.
        PyErr_Clear();
        return ErrorValue::taken(std::move(type), std::move(value), std::move(traceback));
    }
    if (type.get() != panic_type) return ErrorValue::taken(std::move(type), std::move(value), std::move(traceback));

    // A panic exception travelling back through Python code: continue it as
    // a native failure rather than letting a caller catch and lose it.
    std::string message = "Unwrapped panic from Python code";
    if (value && PyUnicode_Check(value.get())) {
        Py_ssize_t size = 0;
        if (const char* utf8 = PyUnicode_AsUTF8AndSize(value.get(), &size))
            message.assign(utf8, static_cast<std::size_t>(size));
        else
            PyErr_Clear();
    }
    const RunningPython running;  // printing runs sys.excepthook and writes to sys.stderr
    std::fputs("lorvex: resuming a native panic that was fetched from Python as the panic exception\n", stderr);
    std::fputs("Python stack trace below:\n", stderr);
    std::fflush(stderr);
    PyErr_Restore(type.release(), value.release(), traceback.release());
    PyErr_PrintEx(0);
    resume_panic(std::move(message));
}

ErrorValue fetch_error() {
    if (auto error = take_error()) return std::move(*error);
    return ErrorValue::prepared(ExceptionKind::system_error, "attempted to fetch exception but none was set");
}

void api_call_failed(std::source_location where) {
    {
        const RunningPython running;
        PyErr_Print();
    }
    panic("Python API call failed", where);
}

}  // namespace lorvex
