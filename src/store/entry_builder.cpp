// Building an entry in the store's tail while its cells arrive: room
// estimated from the first row, count slots filled in when known. Why:
// docs/design.md, "Building an entry while its cells arrive".
#include "store/entry_builder.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "store/varint.hpp"

namespace lorvex::store {
namespace {
// Counts' room is sized from hints up to this; a larger (possibly lying)
// hint gets this much room and a rare move if the count really is larger.
constexpr std::uint64_t max_hinted_count = std::uint64_t{1} << 21;
// Up-front room for a whole entry, estimated from its first row, is capped
// so that a lying length cannot ask for a huge block.
constexpr std::size_t max_estimated_bytes = std::size_t{64} << 20;
constexpr std::size_t min_own_block = 64;

// Count slots are found again by their offset and width; the width is
// recovered from the hint when the count is filled in.
unsigned hinted_width(std::uint64_t hint) noexcept { return varint::width(std::min(hint, max_hinted_count)); }
}  // namespace

void EntryBuilder::ensure_room(std::size_t more) {
    if (more > SIZE_MAX / 2 - size_) throw std::bad_alloc();
    const std::size_t needed = size_ + more;
    if (needed <= capacity_) [[likely]]
        return;
    if (owns_block_) {
        const std::size_t grown = std::max({needed, capacity_ * 2, min_own_block});
        block_ = resize_block(block_, grown);
        buffer_ = block_->data();
        capacity_ = grown;
        return;
    }
    move_to_own_block(needed);
}

// Leaves the target's tail (or the nothing) for a block of our own, taking
// along what is written so far.
void EntryBuilder::move_to_own_block(std::size_t needed) {
    // For a store, the size its next block would have: the store can then
    // take the block over as its tail without copying the entry.
    const std::size_t wanted = target_ != nullptr ? target_->next_block_size() : min_own_block;
    Block* own = new_block(std::max(needed, wanted));
    // What was written in the tail is abandoned: the tail is as it was.
    if (size_ != 0) std::memcpy(own->data(), buffer_, size_);
    block_ = own;
    owns_block_ = true;
    buffer_ = own->data();
    capacity_ = own->capacity;
}

std::size_t EntryBuilder::reserve_wide_count(std::uint64_t hint) {
    const unsigned width = hinted_width(hint);
    ensure_room(width);
    const std::size_t at = size_;
    buffer_[at] = static_cast<std::uint8_t>(width);  // remembered until filled, which writes every byte
    size_ += width;
    return at;
}

void EntryBuilder::fill_wide_count(std::size_t at, std::uint64_t count) {
    const unsigned reserved = buffer_[at];
    const unsigned needed = varint::width(count);
    if (needed > reserved) {
        const std::size_t extra = needed - reserved;
        ensure_room(extra);
        std::memmove(buffer_ + at + needed, buffer_ + at + reserved, size_ - at - reserved);
        size_ += extra;
        varint::write_padded(buffer_ + at, count, needed);
    } else {
        varint::write_padded(buffer_ + at, count, reserved);
    }
}

void EntryBuilder::write_head(std::size_t bytes, TextKind kind, std::uint64_t length) noexcept {
    std::uint8_t* out = varint::write(buffer_ + size_, cell_head(bytes, kind));
    if (kind != TextKind::ascii) out = varint::write(out, text_tail(length, kind));
    size_ = static_cast<std::size_t>(out - buffer_);
}

void EntryBuilder::add_utf8_cell(std::string_view utf8, bool ascii) {
    const Utf8Measure measure = ascii ? Utf8Measure{TextKind::ascii, utf8.size()} : measure_utf8(utf8);
    add_cell(utf8, measure.kind, measure.length);
}

void EntryBuilder::add_cell(std::string_view utf8, TextKind kind, std::uint64_t length) {
    const std::size_t size = utf8.size();
    ensure_room(2 * varint::max_width + size);
    write_head(size, kind, length);
    copy_bytes(buffer_ + size_, utf8.data(), size);
    size_ += size;
    ++cells_;
}

void EntryBuilder::add_text(WideText text, const TextMeasure& measure) {
    const std::size_t size = measure.utf8_size;
    ensure_room(2 * varint::max_width + size);
    write_head(size, measure.kind, text.length);
    encode_utf8(text, buffer_ + size_);
    size_ += size;
    ++cells_;
}

// The first row is the best guess at the size of the others: an entry that
// will not fit moves now, while it is one row long.
void EntryBuilder::make_room_for_all_rows() {
    const std::uint64_t rows = std::min(row_hint_, max_hinted_count);
    const std::size_t per_row = size_;
    if (per_row == 0 || per_row > max_estimated_bytes / rows) return;
    const std::size_t estimate = per_row * rows;
    if (estimate <= capacity_) return;
    try {
        ensure_room(estimate - size_);
    } catch (const std::bad_alloc&) {
        // Only a guess: growing on demand still works.
    }
}

Entry EntryBuilder::take_entry() noexcept {
    const std::size_t offset = static_cast<std::size_t>(buffer_ - block_->data());
    Entry entry(std::exchange(block_, nullptr), offset, size_, std::exchange(owns_block_, false));
    target_ = nullptr;
    buffer_ = nullptr;
    size_ = capacity_ = 0;
    rows_ = 0;
    return entry;
}

}  // namespace lorvex::store
