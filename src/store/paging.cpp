/*
 * Turns a page number and page length into a range of stored positions, or into one of two
 * failures whose message() text names the bounds involved; the multiplications wrap rather than
 * being checked.
 */
#include "store/paging.hpp"

namespace lorvex::store {

std::string RangeFailure::message() const {
    if (kind == Kind::start_past_end)
        return "range start index " + std::to_string(start) + " out of range for slice of length " +
               std::to_string(bound);
    return "slice index starts at " + std::to_string(start) + " but ends at " + std::to_string(bound);
}

std::variant<PageRange, RangeFailure> page_range(std::uint64_t page, std::uint64_t row_len,
                                                 std::uint64_t count) noexcept {
    const std::uint64_t end = (page + 1) * row_len;  // unsigned: wraps modulo 2^64
    const std::uint64_t start = page * row_len;
    // A page that runs past count is cut short there: page 2 of length 10 with count 25 gives
    // start 20 and end 30, served as {20, 25}.
    if (count < end) {
        if (start > count) return RangeFailure{RangeFailure::Kind::start_past_end, start, count};
        return PageRange{start, count};
    }
    if (end < start) return RangeFailure{RangeFailure::Kind::ends_before_start, start, end};
    return PageRange{start, end};
}

}  // namespace lorvex::store
