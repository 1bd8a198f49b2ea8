// Raw memory for the store, and the blocks entries are packed into.
//
// Every byte the store holds comes through allocate/reallocate, so running
// out is a std::bad_alloc the caller can turn into an ordinary error, never
// a process abort; the test build makes any one of them fail on request
// (fault_injection.hpp). See docs/design.md, "Running out of memory".
//
// A block is one allocation: this header and then `capacity` bytes, of
// which the first `used` hold stored entries. A block has exactly one
// owner, which releases it; nothing is shared, so nothing is counted. Why:
// docs/design.md, "Blocks and the tail".
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <new>

namespace lorvex::store {

// Throws std::bad_alloc on failure. A zero-byte request gives a unique pointer.
[[nodiscard]] void* allocate(std::size_t bytes);

// Resizes a block from allocate(); on failure throws std::bad_alloc and the
// old block is untouched and still owned by the caller.
[[nodiscard]] void* reallocate(void* block, std::size_t bytes);

void release(void* block) noexcept;

// Standard-library allocator over the functions above, for the store's lists.
template <class T>
struct Allocator {
    using value_type = T;
    Allocator() noexcept = default;
    template <class U>
    Allocator(const Allocator<U>&) noexcept {}
    [[nodiscard]] T* allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(store::allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept { store::release(p); }
    template <class U>
    bool operator==(const Allocator<U>&) const noexcept {
        return true;
    }
};


// Invariant: used <= capacity (assert_valid, in debug builds).
struct Block {
    std::size_t capacity;  // bytes of data after the header
    std::size_t used;      // bytes holding stored entries; moved only by the owning store

    void assert_valid() const noexcept { assert(used <= capacity); }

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
