#include "boundary/conversion.hpp"
#include "boundary/pending_error.hpp"
#include "boundary/running_python.hpp"
#include "boundary/temporaries.hpp"

namespace lorvex {

Result<std::uint64_t> to_count(PyObject* object) {
    // An int or a bool is read natively; anything else goes through its
    // __index__, and a type without one fails with the interpreter's own
    // TypeError, which runs nothing.
    const PyNumberMethods* const number = Py_TYPE(object)->tp_as_number;
    const RunningPython running(!PyLong_Check(object) && number != nullptr && number->nb_index != nullptr);
    auto made = py::OwnedRef::steal(PyNumber_Index(object));
    if (!made) return fetch_error();
    // An int subclass (which __index__ may still give before 3.10) can run
    // Python code when released: it waits for the end of the call.
    PyObject* const index = made.get();
    if (!PyLong_CheckExact(index)) discard(std::move(made));
    const unsigned long long value = PyLong_AsUnsignedLongLong(index);
    // All ones is both a valid value and the failure signal.
    if (value == static_cast<unsigned long long>(-1)) {
        if (auto error = take_error()) return std::move(*error);
    }
    return static_cast<std::uint64_t>(value);
}

}  // namespace lorvex
