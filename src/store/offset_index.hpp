// Where each stored entry starts within its block: 4 bytes per entry, in
// pages of a fixed size, so growing never moves what is in it and any
// position is two loads away; only the first page grows, by doubling. Why:
// docs/design.md, "The index".
#pragma once

#include <cassert>
#include <cstdint>
#include <vector>

#include "store/block.hpp"

namespace lorvex::store {

// Invariants (asserted in debug builds): size_ <= capacity_; while capacity_
// is below page_size there is one page of capacity_ offsets, from then on
// pages_.size() pages of page_size each.
class OffsetIndex {
public:
    OffsetIndex() noexcept = default;
    OffsetIndex(const OffsetIndex&) = delete;
    OffsetIndex& operator=(const OffsetIndex&) = delete;
    ~OffsetIndex() { clear(); }

    // Makes room for one more offset. Throws std::bad_alloc and then holds
    // the same offsets as before.
    void reserve_one() {
        if (size_ == capacity_) [[unlikely]]
            grow();
    }
    // Whether one more offset fits without growing.
    [[nodiscard]] bool has_room() const noexcept { return size_ != capacity_; }
    // After reserve_one().
    void push(std::uint32_t offset) noexcept {
        assert(size_ < capacity_);
        pages_[size_ >> page_bits][size_ & page_mask] = offset;
        ++size_;
    }
    [[nodiscard]] std::uint32_t operator[](std::uint64_t i) const noexcept {
        assert(i < size_);
        return pages_[i >> page_bits][i & page_mask];
    }
    [[nodiscard]] std::uint64_t size() const noexcept { return size_; }
    // Gives every page back.
    void clear() noexcept;

private:
    static constexpr unsigned page_bits = 12;
    static constexpr std::uint64_t page_size = std::uint64_t{1} << page_bits;
    static constexpr std::uint64_t page_mask = page_size - 1;

    void grow();

    std::vector<std::uint32_t*, Allocator<std::uint32_t*>> pages_;
    std::uint64_t size_ = 0;
    std::uint64_t capacity_ = 0;
};

}  // namespace lorvex::store
