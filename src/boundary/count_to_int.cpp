#include "boundary/pending_error.hpp"
#include "boundary/results.hpp"

namespace lorvex {

py::OwnedRef count_to_int(std::uint64_t count) {
    // size_t is 64-bit (the store requires it), and this is the interpreter's
    // quickest way to an int for the counts a store has.
    auto number = py::OwnedRef::steal(PyLong_FromSize_t(static_cast<std::size_t>(count)));
    if (!number) api_call_failed();
    return number;
}

}  // namespace lorvex
