/*
 * Makes a new Python int from a count, treating the interpreter's failure to make it as a native
 * failure.
 */
#include "boundary/pending_error.hpp"
#include "boundary/results.hpp"

namespace lorvex {

py::OwnedRef count_to_int(std::uint64_t count) {
    auto number = py::OwnedRef::steal(new_count(count));
    if (!number) api_call_failed();
    return number;
}

}  // namespace lorvex
