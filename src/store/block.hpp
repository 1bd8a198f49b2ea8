// The blocks that entries are packed into, and the lease on a block's tail.
//
// A block is one allocation: this header, then `capacity` bytes of which the
// first `used` hold stored entries, back to back. A block is held by the
// store it belongs to and, at most once at a time, by a lease: the right to
// write into its free tail, [used, capacity). Its holders are counted
// atomically, so that whichever lets go last (the store clearing, or a
// lease or unstored entry on any thread) releases it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace lorvex::store {

struct Block {
    std::atomic<std::uint32_t> holders;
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

// A block held once, by the caller, with nothing used. Throws std::bad_alloc.
[[nodiscard]] Block* new_block(std::size_t capacity);
// Resizes a block that nothing else holds or has stored anything in; its
// bytes up to the smaller size are kept. On std::bad_alloc the block is
// unchanged and still the caller's.
[[nodiscard]] Block* resize_block(Block* block, std::size_t capacity);
void hold(Block* block) noexcept;
void let_go(Block* block) noexcept;

// The calling thread's lease, kept between entries so that the next entry
// is built straight into the tail of the store that took the last one.
namespace lease {
namespace detail {
// Initial-exec: the lease is looked at a few times per entry, and the
// dynamic model would cost a call each time. Plain pointers and flags need
// no guard on access; what the slot holds when the thread ends is let go by
// a releaser that is set up once per thread.
[[gnu::tls_model("initial-exec")]] extern constinit thread_local Block* slot;
[[gnu::tls_model("initial-exec")]] extern constinit thread_local bool releaser_set;
void set_releaser() noexcept;
}  // namespace detail

// Takes the thread's lease, if it has one; the caller now holds it.
[[nodiscard]] inline Block* take() noexcept { return std::exchange(detail::slot, nullptr); }
// Gives a lease the caller holds to the thread; one it had is let go.
inline void give(Block* block) noexcept {
    if (!detail::releaser_set) [[unlikely]]
        detail::set_releaser();
    if (Block* previous = std::exchange(detail::slot, block)) let_go(previous);
}
// Lets go of the thread's lease if `owned(block)` says it is on one of the
// caller's blocks.
template <class Owned>
void drop_if(Owned&& owned) noexcept {
    if (Block* block = take()) {
        if (owned(block))
            let_go(block);
        else
            give(block);
    }
}
}  // namespace lease

}  // namespace lorvex::store
