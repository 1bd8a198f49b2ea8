/*
 * Checks page_range against wrapping 64-bit arithmetic. The cases expect start = page × row_len
 * and end = start + row_len, both modulo 2^64. When end passes count, the range is cut at count
 * and fails only if start exceeds count; otherwise it fails if start exceeds end.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "store/entry_store.hpp"

namespace lorvex::store {
namespace {

constexpr std::uint64_t max = ~std::uint64_t{0};
// Twice this is 2^64, which wraps to 0: page half with row length 2 starts at 0.
constexpr std::uint64_t half = std::uint64_t{1} << 63;

struct PageCase {
    std::uint64_t page, row_len, count;
    // Either a range [start, end) or a failure message.
    std::uint64_t start, end;
    // Null when the range must succeed; for a failure, start and end stay zero and go unchecked.
    const char* failure;
};

class PageRanges : public ::testing::TestWithParam<PageCase> {};

TEST_P(PageRanges, MatchTheWrappingArithmetic) {
    const PageCase& c = GetParam();
    const auto outcome = page_range(c.page, c.row_len, c.count);
    if (c.failure != nullptr) {
        ASSERT_TRUE(std::holds_alternative<RangeFailure>(outcome));
        EXPECT_EQ(std::get<RangeFailure>(outcome).message(), c.failure);
    } else {
        // The streamed message is only evaluated when the assertion fails, so
        // std::get<RangeFailure> is reached only when outcome holds one.
        ASSERT_TRUE(std::holds_alternative<PageRange>(outcome)) << std::get<RangeFailure>(outcome).message();
        EXPECT_EQ(std::get<PageRange>(outcome).start, c.start);
        EXPECT_EQ(std::get<PageRange>(outcome).end, c.end);
    }
}

// Page max, row length 1, count 1000: end wraps to 0, which is within count, so start > end fails.
// Page 1, row length max, count 3: end wraps to max−1, above count, so the start-beyond-count
// message comes instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, PageRanges,
    ::testing::Values(
        PageCase{0, 0, 0, 0, 0, nullptr}, PageCase{0, 7, 0, 0, 0, nullptr}, PageCase{5, 0, 0, 0, 0, nullptr},
        PageCase{1, 1, 0, 0, 0, "range start index 1 out of range for slice of length 0"},
        PageCase{0, 3, 10, 0, 3, nullptr}, PageCase{3, 3, 10, 9, 10, nullptr},
        PageCase{4, 3, 10, 0, 0, "range start index 12 out of range for slice of length 10"},
        PageCase{1, 3, 6, 3, 6, nullptr}, PageCase{2, 3, 6, 6, 6, nullptr},
        PageCase{3, 3, 6, 0, 0, "range start index 9 out of range for slice of length 6"},
        PageCase{0, 10, 5, 0, 5, nullptr},
        PageCase{max, 1, 0, 0, 0, "slice index starts at 18446744073709551615 but ends at 0"},
        PageCase{max, 1, 1000, 0, 0, "slice index starts at 18446744073709551615 but ends at 0"},
        PageCase{max, 0, 3, 0, 0, nullptr},
        PageCase{max, 2, 3, 0, 0, "slice index starts at 18446744073709551614 but ends at 0"},
        PageCase{half, 2, 3, 0, 2, nullptr}, PageCase{half, 2, 1, 0, 1, nullptr},
        PageCase{1, half, 3, 0, 0, "slice index starts at 9223372036854775808 but ends at 0"},
        PageCase{0, max, 3, 0, 3, nullptr},
        PageCase{1, max, 3, 0, 0, "range start index 18446744073709551615 out of range for slice of length 3"},
        // Near the top of the range without wrapping.
        PageCase{half - 2, 2, max, max - 3, max - 1, nullptr},
        PageCase{1, max, max, 0, 0, "slice index starts at 18446744073709551615 but ends at 18446744073709551614"}));

}  // namespace
}  // namespace lorvex::store
