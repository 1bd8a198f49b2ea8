#include "boundary/panic_type.hpp"

namespace lorvex {
namespace {
PyObject* panic_class = nullptr;  // guarded by the interpreter lock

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
    if (panic_class != nullptr) [[likely]]
        return panic_class;
    PyObject* made = PyErr_NewExceptionWithDoc(panic_name, panic_doc, PyExc_BaseException, nullptr);
    if (made == nullptr) return nullptr;
    // Making the class can run Python code (a collection); if another thread
    // made one meanwhile, the first stored stays.
    if (panic_class == nullptr)
        panic_class = made;
    else
        Py_DECREF(made);
    return panic_class;
}

}  // namespace lorvex
