// One table of text, packed into bytes: a row count, then per row a cell
// count and its cells, each a varint (byte length << 1 | is_ascii), for
// text that is not ASCII a varint (code points << 2 | TextKind), and the
// UTF-8 bytes. An Entry is built but not stored; a stored one is seen
// through a StoredEntry. Why this layout: docs/design.md, "The entry
// layout".
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "store/block.hpp"
#include "store/text.hpp"
#include "store/varint.hpp"

namespace lorvex::store {

static_assert(sizeof(std::size_t) == 8, "cells and counts are 64-bit; a 64-bit platform is required");

// A read-only view of one cell inside an entry's bytes.
struct TextCell {
    std::string_view bytes;  // UTF-8, may hold U+0000
    TextKind kind;           // of its widest character
    std::uint64_t length;    // code points
};

// A cell's head: its byte length and whether it is ASCII; text that is
// not ASCII follows it with its length and kind (text_tail).
[[nodiscard]] constexpr std::uint64_t cell_head(std::size_t bytes, TextKind kind) noexcept {
    return (static_cast<std::uint64_t>(bytes) << 1) | (kind == TextKind::ascii ? 1 : 0);
}
[[nodiscard]] constexpr std::uint64_t text_tail(std::uint64_t length, TextKind kind) noexcept {
    return (length << 2) | static_cast<std::uint64_t>(kind);
}

// Where a stored entry's bytes start, inside its store's block; valid while
// the store is neither changed nor destroyed.
struct StoredEntry {
    const std::uint8_t* bytes;
};

class Entry {
public:
    Entry() noexcept = default;  // no rows
    Entry(Entry&& other) noexcept
        : block_(std::exchange(other.block_, nullptr)),
          offset_(other.offset_),
          size_(other.size_),
          owns_block_(std::exchange(other.owns_block_, false)) {}
    Entry& operator=(Entry&& other) noexcept;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() {
        if (owns_block_) release_block(block_);
    }

private:
    friend class EntryBuilder;
    friend class EntryReader;
    friend class EntryStore;
    Entry(Block* block, std::size_t offset, std::size_t size, bool owns_block) noexcept
        : block_(block), offset_(offset), size_(size), owns_block_(owns_block) {}

    [[nodiscard]] const std::uint8_t* bytes() const noexcept { return block_->data() + offset_; }
    // Lets go of the bytes: an own block is released; a store's tail is left
    // as it was, free again.
    void reset() noexcept;

    Block* block_ = nullptr;   // null for an entry without rows
    std::size_t offset_ = 0;   // where the entry starts in the block's data
    std::size_t size_ = 0;     // its bytes
    bool owns_block_ = false;  // the block was made for this entry alone
};

// Walks an entry front to back: row_count(), then for each row next_row()
// and that many next_cell() calls. The entry must outlive the reader.
class EntryReader {
public:
    explicit EntryReader(const Entry& entry) noexcept {
        if (entry.block_ != nullptr) start(entry.bytes());
    }
    explicit EntryReader(StoredEntry entry) noexcept { start(entry.bytes); }

    [[nodiscard]] std::uint64_t row_count() const noexcept { return rows_; }
    // Starts the next row; gives its number of cells.
    [[nodiscard]] std::uint64_t next_row() noexcept { return varint::read(at_); }
    [[nodiscard]] TextCell next_cell() noexcept {
        const std::uint64_t head = varint::read(at_);
        const std::size_t size = head >> 1;
        if ((head & 1) != 0) [[likely]] {
            const TextCell cell{std::string_view(reinterpret_cast<const char*>(at_), size), TextKind::ascii, size};
            at_ += size;
            return cell;
        }
        const std::uint64_t tail = varint::read(at_);
        const TextCell cell{std::string_view(reinterpret_cast<const char*>(at_), size), static_cast<TextKind>(tail & 3),
                            tail >> 2};
        at_ += size;
        return cell;
    }

private:
    void start(const std::uint8_t* bytes) noexcept {
        at_ = bytes;
        rows_ = varint::read(at_);
    }

    const std::uint8_t* at_ = nullptr;
    std::uint64_t rows_ = 0;
};

inline Entry& Entry::operator=(Entry&& other) noexcept {
    if (this != &other) {
        reset();
        block_ = std::exchange(other.block_, nullptr);
        offset_ = other.offset_;
        size_ = other.size_;
        owns_block_ = std::exchange(other.owns_block_, false);
    }
    return *this;
}

inline void Entry::reset() noexcept {
    Block* block = std::exchange(block_, nullptr);
    if (std::exchange(owns_block_, false)) release_block(block);
}

}  // namespace lorvex::store
