// Which stored entries make up one page: page p of length k covers
// positions [p*k, (p+1)*k), wrapping modulo 2^64 on purpose. Overflow is
// never reported as such: callers rely on the wrapped range being served as
// computed, and on the two range failures below being the only ways a page
// request can fail. The store's format: docs/design.md, "Storage".
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace lorvex::store {

struct PageRange {
    std::uint64_t start;
    std::uint64_t end;  // exclusive; start <= end <= count
};

struct RangeFailure {
    enum class Kind {
        start_past_end,     // start > count
        ends_before_start,  // the end wrapped below the start
    };
    Kind kind;
    std::uint64_t start;
    std::uint64_t bound;  // the count, or the wrapped end

    [[nodiscard]] std::string message() const;
};

[[nodiscard]] std::variant<PageRange, RangeFailure> page_range(std::uint64_t page, std::uint64_t row_len,
                                                               std::uint64_t count) noexcept;

}  // namespace lorvex::store
