#include "boundary/object_text.hpp"

#include "boundary/native_failure.hpp"
#include "boundary/pending_error.hpp"
#include "boundary/ref.hpp"
#include "boundary/running_python.hpp"
#include "boundary/temporaries.hpp"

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
    const RunningPython running(!text_is_native(object));  // __str__ may be anyone's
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
