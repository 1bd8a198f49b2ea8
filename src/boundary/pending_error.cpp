#include "boundary/pending_error.hpp"

#include <cstdio>
#include <string>

#include "boundary/native_failure.hpp"
#include "boundary/panic_exception.hpp"
#include "boundary/running_python.hpp"

namespace lorvex {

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
