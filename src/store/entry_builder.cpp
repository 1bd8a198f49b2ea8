#include "store/entry_builder.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "store/allocation.hpp"
#include "store/varint.hpp"

namespace lorvex::store {
namespace {
// Counts' room is sized from hints up to this; a larger (possibly lying)
// hint gets this much room and a rare move if the count really is larger.
constexpr std::uint64_t max_hinted_count = std::uint64_t{1} << 21;
// Up-front room for a whole entry, estimated from its first row, is capped
// so that a lying length cannot ask for a huge block.
constexpr std::size_t max_estimated_bytes = std::size_t{64} << 20;
constexpr std::size_t min_capacity = 64;
// Entries up to this size are copied into a block of their own; the working
// buffer is kept for the thread's next entry if it is no larger than this.
constexpr std::size_t max_copied_bytes = std::size_t{64} << 10;

// Count slots are found again by their offset and width; the width is
// recovered from the hint when the count is filled in.
unsigned hinted_width(std::uint64_t hint) noexcept { return varint::width(std::min(hint, max_hinted_count)); }

// The thread's working buffer between builders. A builder takes it whole
// and gives it back when done; one made while another is alive on the same
// thread (a conversion that runs code which inserts elsewhere) finds none
// and starts its own, and whichever comes back to an empty slot stays.
struct WorkingBuffer {
    std::uint8_t* bytes = nullptr;
    std::size_t capacity = 0;
    WorkingBuffer() noexcept = default;
    WorkingBuffer(const WorkingBuffer&) = delete;
    WorkingBuffer& operator=(const WorkingBuffer&) = delete;
    ~WorkingBuffer() { release(bytes); }
};
thread_local WorkingBuffer kept;
}  // namespace

EntryBuilder::EntryBuilder(std::uint64_t row_hint) noexcept
    : buffer_(std::exchange(kept.bytes, nullptr)), capacity_(std::exchange(kept.capacity, 0)), row_hint_(row_hint) {}

EntryBuilder::~EntryBuilder() {
    if (buffer_ != nullptr && kept.bytes == nullptr && capacity_ <= max_copied_bytes) {
        kept.bytes = buffer_;
        kept.capacity = capacity_;
        return;
    }
    release(buffer_);
}

void EntryBuilder::ensure_room(std::size_t more) {
    if (more > SIZE_MAX / 2 - size_) throw std::bad_alloc();
    const std::size_t needed = size_ + more;
    if (needed <= capacity_) [[likely]]
        return;
    const std::size_t grown = std::max({needed, capacity_ * 2, min_capacity});
    buffer_ = static_cast<std::uint8_t*>(reallocate(buffer_, grown));
    capacity_ = grown;
}

std::size_t EntryBuilder::reserve_count(std::uint64_t hint) {
    const unsigned width = hinted_width(hint);
    ensure_room(width);
    const std::size_t at = size_;
    buffer_[at] = static_cast<std::uint8_t>(width);  // remembered until filled, which writes every byte
    size_ += width;
    return at;
}

void EntryBuilder::fill_count(std::size_t at, std::uint64_t count) {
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

void EntryBuilder::begin_row(std::uint64_t cell_hint) {
    if (rows_ == 0) reserve_count(row_hint_);
    row_at_ = reserve_count(cell_hint);
    cells_ = 0;
}

void EntryBuilder::add_long_cell(std::string_view utf8, bool ascii) {
    const std::size_t size = utf8.size();
    ensure_room(varint::max_width + size);
    std::uint8_t* out = varint::write(buffer_ + size_, (static_cast<std::uint64_t>(size) << 1) | (ascii ? 1 : 0));
    if (size != 0) std::memcpy(out, utf8.data(), size);
    size_ = static_cast<std::size_t>(out - buffer_) + size;
    ++cells_;
}

void EntryBuilder::end_row() {
    fill_count(row_at_, cells_);
    ++rows_;
    if (rows_ == 1 && row_hint_ > 1) {
        // The first row is the best guess at the size of the others.
        const std::uint64_t rows = std::min(row_hint_, max_hinted_count);
        const std::size_t per_row = size_;
        if (per_row != 0 && per_row <= max_estimated_bytes / rows) {
            const std::size_t estimate = per_row * rows;
            if (estimate > capacity_) {
                try {
                    ensure_room(estimate - size_);
                } catch (const std::bad_alloc&) {
                    // Only a guess: growing on demand still works.
                }
            }
        }
    }
}

Entry EntryBuilder::finish() {
    if (rows_ == 0) return Entry();
    fill_count(0, rows_);
    std::uint8_t* block = nullptr;
    if (size_ <= max_copied_bytes) {
        try {
            block = static_cast<std::uint8_t*>(allocate(size_));
            std::memcpy(block, buffer_, size_);
        } catch (const std::bad_alloc&) {
            // The working buffer holds the whole entry: it can serve.
        }
    }
    if (block == nullptr) {
        if (size_ < capacity_) {
            try {
                buffer_ = static_cast<std::uint8_t*>(reallocate(buffer_, size_));
            } catch (const std::bad_alloc&) {
                // Keeping the larger block is harmless.
            }
        }
        block = std::exchange(buffer_, nullptr);
        capacity_ = 0;
    }
    size_ = 0;
    rows_ = 0;
    return Entry(block);
}

}  // namespace lorvex::store
