// One stored table of text, packed into a single byte buffer.
//
// An entry is written once (by EntryBuilder) and then only read, front to
// back, so it is laid out for exactly that:
//
//   varint  row count
//   per row:  varint  cell count
//             per cell:  varint  (byte length << 1) | is_ascii
//                        the cell's UTF-8 bytes
//
// A short cell therefore costs its bytes plus one, and an entry with no rows
// owns no buffer at all. The ASCII bit lets readers build a `str` without
// decoding. Lengths and counts are 64-bit throughout.
#pragma once

#include <cstdint>
#include <string_view>

#include "store/varint.hpp"

namespace lorvex::store {

static_assert(sizeof(std::size_t) == 8, "cells and counts are 64-bit; a 64-bit platform is required");

// A read-only view of one cell inside an entry's buffer.
struct TextCell {
    std::string_view bytes;  // UTF-8, may hold U+0000
    bool ascii;              // every byte < 0x80
};

class Entry {
public:
    Entry() noexcept = default;  // no rows
    Entry(Entry&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = nullptr; }
    Entry& operator=(Entry&& other) noexcept;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry();

    [[nodiscard]] std::uint64_t row_count() const noexcept;

private:
    friend class EntryBuilder;
    friend class EntryReader;
    explicit Entry(std::uint8_t* bytes) noexcept : bytes_(bytes) {}

    std::uint8_t* bytes_ = nullptr;  // owned; null for an entry without rows
};

// Walks an entry front to back: row_count(), then for each row next_row()
// and that many next_cell() calls. The entry must outlive the reader.
class EntryReader {
public:
    explicit EntryReader(const Entry& entry) noexcept;

    [[nodiscard]] std::uint64_t row_count() const noexcept { return rows_; }
    // Starts the next row; gives its number of cells.
    [[nodiscard]] std::uint64_t next_row() noexcept { return varint::read(at_); }
    [[nodiscard]] TextCell next_cell() noexcept {
        const std::uint64_t head = varint::read(at_);
        const std::size_t size = head >> 1;
        const TextCell cell{std::string_view(reinterpret_cast<const char*>(at_), size), (head & 1) != 0};
        at_ += size;
        return cell;
    }

private:
    const std::uint8_t* at_ = nullptr;
    std::uint64_t rows_ = 0;
};

}  // namespace lorvex::store
