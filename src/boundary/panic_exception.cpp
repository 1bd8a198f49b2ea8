#include "boundary/panic_exception.hpp"

#include "boundary/made_once.hpp"
#include "boundary/ref.hpp"

namespace lorvex {
namespace {
MadeOnce panic_class;

// Not in the lorvex module on purpose: the class belongs to the native
// runtime underneath it, and Python code reaches it through caught instances.
constexpr const char* panic_name = "native_runtime.PanicException";
constexpr const char* panic_doc =
    "\n"
    "The exception raised when native code called from Python panics.\n"
    "\n"
    "Like SystemExit, this exception is derived from BaseException so that\n"
    "it will typically propagate all the way through the stack and cause the\n"
    "Python interpreter to exit.\n";
}  // namespace

PyObject* panic_exception_type() {
    return panic_class.get(
        [] { return PyErr_NewExceptionWithDoc(panic_name, panic_doc, PyExc_BaseException, nullptr); });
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

}  // namespace lorvex
