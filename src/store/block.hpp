// The blocks that entries are packed into: one allocation each, this
// header and then `capacity` bytes of which the first `used` hold stored
// entries. A block has exactly one owner, which releases it; nothing is
// shared, so nothing is counted. Why: docs/design.md, "Blocks and the tail".
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/allocation.hpp"

namespace lorvex::store {

struct Block {
    std::size_t capacity;  // bytes of data after the header
    std::size_t used;      // bytes holding stored entries; moved only by the owning store

    [[nodiscard]] std::uint8_t* data() noexcept { return reinterpret_cast<std::uint8_t*>(this + 1); }
    [[nodiscard]] std::size_t free() const noexcept { return capacity - used; }
};

// Blocks that take more entries after their first stay within this, so
// that every offset into them fits 32 bits; the first-block size and the
// geometric growth between the two keep a store's slack small at any size.
inline constexpr std::size_t min_block = 256;
inline constexpr std::size_t max_block = std::size_t{4} << 20;

// The size of the block that follows one of `previous` bytes.
[[nodiscard]] constexpr std::size_t next_block(std::size_t previous) noexcept {
    if (previous >= max_block / 2) return max_block;
    return previous * 2 < min_block ? min_block : previous * 2;
}

// A block with nothing used, owned by the caller. Throws std::bad_alloc.
[[nodiscard]] Block* new_block(std::size_t capacity);
// Resizes a block the caller owns; its bytes up to the smaller size are
// kept. On std::bad_alloc the block is unchanged and still the caller's.
[[nodiscard]] Block* resize_block(Block* block, std::size_t capacity);
inline void release_block(Block* block) noexcept { release(block); }

}  // namespace lorvex::store
