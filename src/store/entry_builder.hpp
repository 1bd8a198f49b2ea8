// Packs one entry while its cells arrive, copying each cell's bytes from
// the caller once.
//
// Row and cell counts precede what they count but are only known at the end
// of a row (or of the entry), so the builder reserves room for each count
// from the caller's length hint and fills it in afterwards, padding the
// varint when the real count is smaller. Only a count that outgrows its
// reserved room (a hint that was too low) costs a move of what follows it.
// Hints never decide contents, and a huge hint reserves nothing huge.
//
// The packing happens in a working buffer that each thread keeps from one
// entry to the next, so a run of entries packs without growing anything. A
// finished entry of up to 64 KiB is then copied whole into a block of
// exactly its size: one memcpy of bytes still in cache, where growing and
// shrinking its own block would copy as much and leave freed tails behind
// that small blocks cannot reuse (a one-cell entry would cost more than
// twice its size). A larger entry keeps the buffer it was packed in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "store/entry.hpp"

namespace lorvex::store {

class EntryBuilder {
public:
    // `row_hint`: how many rows the caller expects, 0 when unknown.
    explicit EntryBuilder(std::uint64_t row_hint = 0) noexcept;
    EntryBuilder(const EntryBuilder&) = delete;
    EntryBuilder& operator=(const EntryBuilder&) = delete;
    ~EntryBuilder();

    // Every function below may throw std::bad_alloc; the builder then still
    // owns what it had and releases it when destroyed.
    void begin_row(std::uint64_t cell_hint = 0);
    // Called once per cell, so a cell short enough for a one-byte head that
    // fits the room at hand is written right here, without a call.
    void add_cell(std::string_view utf8, bool ascii) {
        const std::size_t size = utf8.size();
        if (size < 64 && capacity_ - size_ > size) [[likely]] {
            std::uint8_t* out = buffer_ + size_;
            *out = static_cast<std::uint8_t>((size << 1) | (ascii ? 1 : 0));
            if (size != 0) std::memcpy(out + 1, utf8.data(), size);
            size_ += size + 1;
            ++cells_;
            return;
        }
        add_long_cell(utf8, ascii);
    }
    void end_row();
    [[nodiscard]] Entry finish();

private:
    void add_long_cell(std::string_view utf8, bool ascii);
    void ensure_room(std::size_t more);
    std::size_t reserve_count(std::uint64_t hint);
    void fill_count(std::size_t at, std::uint64_t count);

    std::uint8_t* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::uint64_t row_hint_;
    std::uint64_t rows_ = 0;
    std::uint64_t cells_ = 0;  // in the current row
    std::size_t row_at_ = 0;   // offset of the current row's count
};

}  // namespace lorvex::store
