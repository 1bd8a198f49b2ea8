#include "boundary/conversion.hpp"

namespace lorvex {

Result<std::uint64_t> to_count(PyObject* object) {
    const auto index = py::OwnedRef::steal(PyNumber_Index(object));
    if (!index) return fetch_error();
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    // All ones is both a valid value and the failure signal.
    if (value == static_cast<unsigned long long>(-1)) {
        if (auto error = take_error()) return std::move(*error);
    }
    return static_cast<std::uint64_t>(value);
}

py::OwnedRef count_to_int(std::uint64_t count) {
    // Counts that fit Py_ssize_t take the interpreter's quickest way to an
    // int (from 3.12 one that skips counting digits for most values).
    auto number = py::OwnedRef::steal(count <= static_cast<std::uint64_t>(PY_SSIZE_T_MAX)
                                          ? PyLong_FromSsize_t(static_cast<Py_ssize_t>(count))
                                          : PyLong_FromUnsignedLongLong(count));
    if (!number) api_call_failed();
    return number;
}

}  // namespace lorvex
