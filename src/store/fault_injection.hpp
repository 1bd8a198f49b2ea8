// A test hook that makes one chosen allocation of the store fail, so the
// native tests and the fuzz target can check that every failure leaves the
// store as it was. It exists only in the test build (LORVEX_FAULT_INJECTION);
// in the module users load, block.cpp asks nothing and none of the
// functions below is defined (docs/design.md, "Running out of memory").
#pragma once

#include <cstdint>

namespace lorvex::store::fault_injection {

#ifdef LORVEX_FAULT_INJECTION
inline constexpr bool built_in = true;
#else
inline constexpr bool built_in = false;
#endif

// Asked by every allocation and reallocation: whether this one must fail.
[[nodiscard]] bool next_allocation_fails() noexcept;

// Makes the n-th allocation or reallocation from now (1-based) on this
// thread fail; 0 switches failures off.
void fail_nth(std::uint64_t n) noexcept;
// Whether an armed failure has fired since the last fail_nth().
[[nodiscard]] bool fired() noexcept;
// Allocations and reallocations made on this thread so far.
[[nodiscard]] std::uint64_t count() noexcept;

}  // namespace lorvex::store::fault_injection
