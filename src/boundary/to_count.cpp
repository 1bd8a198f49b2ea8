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
    // Each interpreter's quickest way to an int for the counts a store has:
    // up to 3.11 the unsigned one (a one-digit path), from 3.12 the signed
    // one (a path for every value below 2^30, without counting digits).
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* made = count <= static_cast<std::uint64_t>(PY_SSIZE_T_MAX)
                         ? PyLong_FromSsize_t(static_cast<Py_ssize_t>(count))
                         : PyLong_FromUnsignedLongLong(count);
#else
    PyObject* made = PyLong_FromSize_t(static_cast<std::size_t>(count));
#endif
    auto number = py::OwnedRef::steal(made);
    if (!number) api_call_failed();
    return number;
}

}  // namespace lorvex
