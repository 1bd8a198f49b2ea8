#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <numeric>
#include <tuple>

#include "store/copy_bytes.hpp"

namespace lorvex::store {
namespace {

// (bytes, misalignment of the source and of the destination): every width
// the short paths choose between, each side of 16, at odd addresses too.
class CopyBytes : public testing::TestWithParam<std::tuple<std::size_t, std::size_t>> {};

TEST_P(CopyBytes, CopiesExactlyTheRange) {
    const auto [n, skew] = GetParam();
    std::array<std::uint8_t, 64> from{};
    std::iota(from.begin(), from.end(), std::uint8_t{1});
    std::array<std::uint8_t, 64> to{};
    to.fill(0xEE);
    constexpr std::size_t at = 8;  // guard bytes on both sides of the room

    copy_bytes(to.data() + at + skew, from.data() + skew, n);

    for (std::size_t i = 0; i < to.size(); ++i) {
        const bool inside = i >= at + skew && i < at + skew + n;
        EXPECT_EQ(to[i], inside ? from[i - at] : 0xEE) << "byte " << i << " of a copy of " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, CopyBytes, testing::Combine(testing::Range<std::size_t>(0, 41), testing::Values(0, 3)));

}  // namespace
}  // namespace lorvex::store
