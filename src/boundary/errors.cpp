// Error values raised and relabelled, the interpreter's pending exception
// taken, and the type names and object text that messages show. Why:
// docs/design.md, "Failures".

#include "boundary/errors.hpp"
#include "boundary/borrow.hpp"

#include <cstdio>
#include <string>

#include "boundary/panic.hpp"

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

bool ErrorValue::is_taken_attribute_error() const noexcept {
    const auto* taken = std::get_if<Taken>(&form_);
    return taken != nullptr && PyErr_GivenExceptionMatches(taken->type.get(), PyExc_AttributeError) != 0;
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

namespace lorvex {

std::optional<ErrorValue> take_pending_error() {
    PyObject *type_ptr = nullptr, *value_ptr = nullptr, *traceback_ptr = nullptr;
    PyErr_Fetch(&type_ptr, &value_ptr, &traceback_ptr);
    auto type = py::OwnedRef::steal(type_ptr);
    auto value = py::OwnedRef::steal(value_ptr);
    auto traceback = py::OwnedRef::steal(traceback_ptr);
    if (!type) return std::nullopt;

    PyObject* panic_type = panic_exception_type();
    if (panic_type == nullptr) {
        // The class could not be made (memory ran out): that failure is
        // what the caller gets, so that none is lost on the way; the
        // exception taken, which cannot be the panic exception, is dropped.
        ErrorValue taken = ErrorValue::taken(std::move(type), std::move(value), std::move(traceback));
        PyErr_Fetch(&type_ptr, &value_ptr, &traceback_ptr);
        if (type_ptr == nullptr) return taken;
        discard(std::move(taken));
        return ErrorValue::taken(py::OwnedRef::steal(type_ptr), py::OwnedRef::steal(value_ptr),
                                 py::OwnedRef::steal(traceback_ptr));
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
    const RunningPythonScope running;  // printing runs sys.excepthook and writes to sys.stderr
    write_resumption_banner();
    PyErr_Restore(type.release(), value.release(), traceback.release());
    PyErr_PrintEx(0);
    resume_panic(std::move(message));
}

ErrorValue fetch_error() {
    if (auto error = take_pending_error()) return std::move(*error);
    return ErrorValue::prepared(ExceptionKind::system_error, "attempted to fetch exception but none was set");
}

void api_call_failed(std::source_location where) {
    {
        const RunningPythonScope running;
        PyErr_Print();
    }
    panic("Python API call failed", where);
}

}  // namespace lorvex

namespace lorvex {
namespace {
OnceCell qualname_name;  // interned "__qualname__"

constexpr const char* unknown_type_name = "<failed to extract type name>";
}  // namespace

// The caller must not see how reading the name failed (a metaclass
// property that raises, a non-str __qualname__): a fixed name stands in.
std::string type_name(PyObject* type) {
    // Under the metaclass `type` itself the name is the type's own field;
    // any other metaclass may compute it.
    const RunningPythonScope running(Py_TYPE(type) != &PyType_Type);
    PyObject* const name = qualname_name.get([] { return PyUnicode_InternFromString("__qualname__"); });
    if (name == nullptr) {
        discard(fetch_error());
        return unknown_type_name;
    }
    // Whatever the lookup gives is anyone's object, and its release may run
    // Python code: it waits for the end of the call.
    py::OwnedRef qualname = py::OwnedRef::steal(PyObject_GetAttr(type, name));
    if (!qualname) {
        discard(fetch_error());
        return unknown_type_name;
    }
    PyObject* const text = qualname.get();
    discard(std::move(qualname));
    if (!PyUnicode_Check(text)) return unknown_type_name;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (utf8 == nullptr) {
        discard(fetch_error());
        return unknown_type_name;
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

}  // namespace lorvex

namespace lorvex {

namespace {
// Whether str() of `object` runs no Python code: a str, or an exception of
// one of the interpreter's own types (never a class statement's) whose
// arguments are all exact str.
bool text_is_native(PyObject* object) noexcept {
    if (PyUnicode_CheckExact(object)) return true;
    PyTypeObject* const type = Py_TYPE(object);
    if (!PyExceptionInstance_Check(object) || PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) return false;
    PyObject* const args = reinterpret_cast<PyBaseExceptionObject*>(object)->args;
    if (args == nullptr || !PyTuple_CheckExact(args)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i)
        if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(args, i))) return false;
    return true;
}
}  // namespace

std::string object_text(PyObject* object) {
    const RunningPythonScope running(!text_is_native(object));  // __str__ may be anyone's
    auto made = py::OwnedRef::steal(PyObject_Str(object));
    if (!made) {
        discard(fetch_error());
        panic("could not turn an object into text for an error message");
    }
    // A str subclass may come back, whose release can run Python code: it
    // waits for the end of the call.
    PyObject* const text = made.get();
    discard(std::move(made));
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size))
        return std::string(utf8, static_cast<std::size_t>(size));

    PyErr_Clear();  // the encoding error only means the text needs repair

    const auto raw = py::OwnedRef::steal(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
    if (!raw) api_call_failed();
    const auto repaired =
        py::OwnedRef::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(raw.get()), PyBytes_GET_SIZE(raw.get()), "replace"));
    if (!repaired) api_call_failed();
    const char* utf8 = PyUnicode_AsUTF8AndSize(repaired.get(), &size);
    if (utf8 == nullptr) api_call_failed();
    return std::string(utf8, static_cast<std::size_t>(size));
}

}  // namespace lorvex
