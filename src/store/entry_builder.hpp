// Packs one entry while its cells arrive, copying each cell's bytes once,
// straight into the free tail of the store it is built for, with counts
// reserved from length hints and filled in at the end. While a builder or
// its entry is alive, nothing else may change that store (docs/design.md,
// "Blocks and the tail" and "Building an entry while its cells arrive").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "store/copy_bytes.hpp"
#include "store/entry.hpp"
#include "store/entry_store.hpp"
#include "store/text.hpp"

namespace lorvex::store {

class EntryBuilder {
public:
    // `row_hint`: how many rows the caller expects, 0 when unknown.
    // Builds in `target`'s tail (see the rule above).
    explicit EntryBuilder(EntryStore& target, std::uint64_t row_hint = 0) noexcept
        : target_(&target), row_hint_(row_hint) {
        if (Block* tail = target.tail_) [[likely]] {
            block_ = tail;
            buffer_ = tail->data() + tail->used;
            capacity_ = tail->free();
        }
    }
    // Builds in a block of its own.
    explicit EntryBuilder(std::uint64_t row_hint = 0) noexcept : row_hint_(row_hint) {}
    EntryBuilder(const EntryBuilder&) = delete;
    EntryBuilder& operator=(const EntryBuilder&) = delete;
    ~EntryBuilder() {
        if (owns_block_) release_block(block_);
    }

    // Every function below may throw std::bad_alloc; the builder then still
    // holds what it had and lets go of it when destroyed. The common cases
    // (short cells, counts under 128, room at hand) are written right here,
    // without a call.
    void begin_row(std::uint64_t cell_hint = 0) {
        if (rows_ == 0) reserve_count(row_hint_);
        row_at_ = reserve_count(cell_hint);
        cells_ = 0;
    }
    // A cell given as UTF-8; `ascii`: every byte is below 0x80.
    void add_cell(std::string_view utf8, bool ascii) {
        const std::size_t size = utf8.size();
        if (ascii && size < 64 && capacity_ - size_ > size) [[likely]] {
            std::uint8_t* out = buffer_ + size_;
            *out = static_cast<std::uint8_t>((size << 1) | 1);
            copy_bytes(out + 1, utf8.data(), size);
            size_ += size + 1;
            ++cells_;
            return;
        }
        add_utf8_cell(utf8, ascii);
    }
    // A cell given as UTF-8 of `kind`, `length` code points.
    void add_cell(std::string_view utf8, TextKind kind, std::uint64_t length);
    // A cell given in fixed-width form, as measured; it holds no surrogate.
    void add_text(WideText text, const TextMeasure& measure);
    void end_row() {
        fill_count(row_at_, cells_);
        if (++rows_ == 1 && row_hint_ > 1) [[unlikely]]
            make_room_for_all_rows();
    }
    // The builder is empty afterwards, as if just made for no store.
    [[nodiscard]] Entry finish() {
        if (rows_ == 0) return Entry();
        fill_count(0, rows_);
        return take_entry();
    }

private:
    // A count's room holds its reserved width until the count is filled in.
    std::size_t reserve_count(std::uint64_t hint) {
        if (hint < 0x80 && size_ < capacity_) [[likely]] {
            buffer_[size_] = 1;
            return size_++;
        }
        return reserve_wide_count(hint);
    }
    void fill_count(std::size_t at, std::uint64_t count) {
        if (count < 0x80 && buffer_[at] == 1) [[likely]] {
            buffer_[at] = static_cast<std::uint8_t>(count);
            return;
        }
        fill_wide_count(at, count);
    }
    std::size_t reserve_wide_count(std::uint64_t hint);
    void fill_wide_count(std::size_t at, std::uint64_t count);
    void add_utf8_cell(std::string_view utf8, bool ascii);
    // Writes a cell's head (and its length, for text that is not ASCII);
    // room for it and `bytes` more must be ensured.
    void write_head(std::size_t bytes, TextKind kind, std::uint64_t length) noexcept;
    void make_room_for_all_rows();
    Entry take_entry() noexcept;
    void ensure_room(std::size_t more);
    void move_to_own_block(std::size_t needed);

    const EntryStore* target_ = nullptr;  // sizes a block of our own
    Block* block_ = nullptr;              // the target's tail, or a block of our own
    bool owns_block_ = false;
    std::uint8_t* buffer_ = nullptr;  // where the entry starts
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;  // bytes available from buffer_
    std::uint64_t row_hint_;
    std::uint64_t rows_ = 0;
    std::uint64_t cells_ = 0;  // in the current row
    std::size_t row_at_ = 0;   // offset of the current row's count
};

}  // namespace lorvex::store
