// An entry packed by a caller that knows every row and cell before it
// writes any: measured first (packed_size), then written in one pass where
// the store puts it (EntryStore::insert_measured), in the layout of
// entry.hpp with every count in its shortest form. Why: docs/design.md,
// "The plain-table path".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "store/copy_bytes.hpp"
#include "store/varint.hpp"

namespace lorvex::store::packed_size {

// A row count or a cell count.
[[nodiscard]] constexpr std::size_t count(std::uint64_t n) noexcept { return varint::width(n); }
// A cell of `bytes` bytes of UTF-8.
[[nodiscard]] constexpr std::size_t cell(std::size_t bytes) noexcept {
    return varint::width(static_cast<std::uint64_t>(bytes) << 1) + bytes;
}

}  // namespace lorvex::store::packed_size

namespace lorvex::store {

// Writes the measured entry front to back: the row count, then per row its
// cell count and cells.
class PackedWriter {
public:
    explicit PackedWriter(std::uint8_t* out) noexcept : out_(out) {}

    void count(std::uint64_t n) noexcept { out_ = varint::write(out_, n); }
    void cell(std::string_view utf8, bool ascii) noexcept {
        const std::size_t size = utf8.size();
        if (size < 64) [[likely]]
            *out_++ = static_cast<std::uint8_t>((size << 1) | (ascii ? 1 : 0));
        else
            out_ = varint::write(out_, (static_cast<std::uint64_t>(size) << 1) | (ascii ? 1 : 0));
        copy_bytes(out_, utf8.data(), size);
        out_ += size;
    }

private:
    std::uint8_t* out_;
};

}  // namespace lorvex::store
