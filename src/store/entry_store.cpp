// Storing, paging, footprint and clearing of the entries of one store.
// Why: docs/design.md, "Storage" ("Blocks and the tail", "The index").
#include "store/entry_store.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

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
    if (count < end) {
        if (start > count) return RangeFailure{RangeFailure::Kind::start_past_end, start, count};
        return PageRange{start, count};
    }
    if (end < start) return RangeFailure{RangeFailure::Kind::ends_before_start, start, end};
    return PageRange{start, end};
}

namespace {
// An own block with at least this much unused is shrunk when it is taken
// over as a block that takes no more entries.
constexpr std::size_t max_closed_slack = 4096;
}  // namespace

void EntryStore::insert_data(Entry&& entry) {
    Block* const block = entry.block_;
    if (block == tail_ && block != nullptr && entry.offset_ == block->used) [[likely]] {
        // Built in our tail: storing it is moving the used mark.
        index_.reserve_one();
        index_.push(static_cast<std::uint32_t>(block->used));
        block->used += entry.size_;
        count_up();
        entry.block_ = nullptr;
        assert_valid();
        return;
    }
    const bool fits_tail = tail_ != nullptr && tail_->free() >= std::max<std::size_t>(entry.size_, 1);
    if (entry.owns_block_ && !fits_tail)
        adopt(entry);
    else
        copy_in(entry);
}

// The entry's own block becomes one of ours, and our tail if it can take
// more entries.
void EntryStore::adopt(Entry& entry) {
    index_.reserve_one();
    make_room_for_block();
    Block* block = entry.block_;
    const bool open = block->capacity <= max_block;
    if (!open && block->capacity - entry.size_ >= max_closed_slack) {
        try {
            block = resize_block(block, entry.size_);
        } catch (const std::bad_alloc&) {
            // Keeping the larger block is harmless.
        }
    }
    entry.block_ = nullptr;
    entry.owns_block_ = false;
    close_tail();
    block->used = entry.size_;
    blocks_.push_back({block, count()});
    index_.push(0);
    count_up();
    tail_ = open ? block : nullptr;
    assert_valid();
}

// A copy of the entry goes into our tail, or into a new block after it; the
// entry lets go of where it was.
void EntryStore::copy_in(Entry& entry) {
    // An entry without rows is stored as its row count, 0.
    const std::size_t size = entry.block_ != nullptr ? entry.size_ : 1;
    std::uint8_t* out = room_for(size);
    if (entry.block_ != nullptr)
        std::memcpy(out, entry.bytes(), size);
    else
        *out = 0;
    stored_at(size);
    entry.reset();
}

std::uint8_t* EntryStore::room_for(std::size_t size) {
    index_.reserve_one();
    if (tail_ == nullptr || tail_->free() < size) {
        make_room_for_block();
        Block* target = new_block(std::max(size, next_block_size()));
        close_tail();
        blocks_.push_back({target, count()});
        tail_ = target;
    }
    return tail_->data() + tail_->used;
}

// The tail takes no more entries: what it will not use is given back.
void EntryStore::close_tail() noexcept {
    Block* tail = std::exchange(tail_, nullptr);
    if (tail == nullptr || tail->free() < max_closed_slack) return;
    try {
        blocks_.back().block = resize_block(tail, tail->used);
    } catch (const std::bad_alloc&) {
        // Keeping the larger block is harmless.
    }
}

void EntryStore::make_room_for_block() {
    if (blocks_.size() == blocks_.capacity()) blocks_.reserve(std::max<std::size_t>(4, blocks_.size() * 2));
}

std::size_t EntryStore::block_of(std::uint64_t position) const noexcept {
    const auto after = std::upper_bound(blocks_.begin(), blocks_.end(), position,
                                        [](std::uint64_t p, const Placed& placed) { return p < placed.first; });
    return after == blocks_.begin() ? 0 : static_cast<std::size_t>(after - blocks_.begin()) - 1;
}

EntryStore::Footprint EntryStore::footprint() const noexcept {
    Footprint footprint{0, 0};
    for (const Placed& placed : blocks_) {
        footprint.stored += placed.block->used;
        footprint.reserved += placed.block->capacity;
    }
    return footprint;
}

void EntryStore::clear_data() noexcept {
    for (const Placed& placed : blocks_) release_block(placed.block);
    std::vector<Placed, Allocator<Placed>>().swap(blocks_);
    index_.clear();
    tail_ = nullptr;
    count_.store(0, std::memory_order_relaxed);
}

std::variant<EntryStore::Entries, RangeFailure> EntryStore::get_show_data(std::uint64_t page,
                                                                          std::uint64_t row_len) const noexcept {
    auto range = page_range(page, row_len, count());
    if (auto* failure = std::get_if<RangeFailure>(&range)) return *failure;
    const auto [start, end] = std::get<PageRange>(range);
    return Entries(this, start, end);
}

}  // namespace lorvex::store
