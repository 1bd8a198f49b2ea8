#include "boundary/type_name.hpp"

#include "boundary/made_once.hpp"
#include "boundary/pending_error.hpp"
#include "boundary/ref.hpp"
#include "boundary/running_python.hpp"
#include "boundary/temporaries.hpp"

namespace lorvex {
namespace {
MadeOnce qualname_name;  // interned "__qualname__"

constexpr const char* unknown_type_name = "<failed to extract type name>";
}  // namespace

// The caller must not see how reading the name failed (a metaclass
// property that raises, a non-str __qualname__): a fixed name stands in.
std::string type_name(PyObject* type) {
    // Under the metaclass `type` itself the name is the type's own field;
    // any other metaclass may compute it.
    const RunningPython running(Py_TYPE(type) != &PyType_Type);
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
