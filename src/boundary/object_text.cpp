#include "boundary/object_text.hpp"

#include "boundary/native_failure.hpp"
#include "boundary/pending_error.hpp"
#include "boundary/ref.hpp"
#include "boundary/running_python.hpp"
#include "boundary/temporaries.hpp"

namespace lorvex {

std::string object_text(PyObject* object) {
    const RunningPython running;  // __str__ may be anyone's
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
