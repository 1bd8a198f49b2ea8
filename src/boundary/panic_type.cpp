#include "boundary/panic_type.hpp"

#include "boundary/made_once.hpp"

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

}  // namespace lorvex
