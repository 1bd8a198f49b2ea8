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
#include "store/entry.hpp"
#include "store/text.hpp"
#include "store/varint.hpp"

namespace lorvex::store::packed_size {

// A row count or a cell count.
[[nodiscard]] constexpr std::size_t count(std::uint64_t n) noexcept { return varint::width(n); }
// A cell of `bytes` bytes of ASCII.
[[nodiscard]] constexpr std::size_t ascii_cell(std::size_t bytes) noexcept {
    if (bytes < 64) [[likely]]
        return 1 + bytes;  // a head of one byte
    return varint::width(cell_head(bytes, TextKind::ascii)) + bytes;
}
// A cell of `bytes` bytes of UTF-8 of `kind`, `length` code points.
[[nodiscard]] constexpr std::size_t cell(std::size_t bytes, TextKind kind, std::uint64_t length) noexcept {
    return varint::width(cell_head(bytes, kind)) + (kind == TextKind::ascii ? 0 : varint::width(text_tail(length, kind))) +
           bytes;
}

}  // namespace lorvex::store::packed_size

namespace lorvex::store {

// Writes the head of a cell of `bytes` bytes of UTF-8 of `kind`, `length`
// code points, at `out`; gives where its bytes go.
inline std::uint8_t* write_cell_head(std::uint8_t* out, std::size_t bytes, TextKind kind,
                                     std::uint64_t length) noexcept {
    out = varint::write(out, cell_head(bytes, kind));
    if (kind != TextKind::ascii) out = varint::write(out, text_tail(length, kind));
    return out;
}

// Writes a cell given in fixed-width form, as measured (it holds no
// surrogate), at `out`; gives its end.
inline std::uint8_t* write_text_cell(std::uint8_t* out, WideText text, const TextMeasure& measure) noexcept {
    out = write_cell_head(out, measure.utf8_size, measure.kind, text.length);
    encode_utf8(text, out);
    return out + measure.utf8_size;
}

// Writes the measured entry front to back: the row count, then per row its
// cell count and cells.
class PackedWriter {
public:
    explicit PackedWriter(std::uint8_t* out) noexcept : out_(out) {}

    void count(std::uint64_t n) noexcept { out_ = varint::write(out_, n); }
    void ascii_cell(std::string_view bytes) noexcept {
        const std::size_t size = bytes.size();
        if (size < 64) [[likely]]
            *out_++ = static_cast<std::uint8_t>((size << 1) | 1);
        else
            out_ = varint::write(out_, cell_head(size, TextKind::ascii));
        copy_bytes(out_, bytes.data(), size);
        out_ += size;
    }
    // A cell given as UTF-8 of `kind`, `length` code points.
    void cell(std::string_view utf8, TextKind kind, std::uint64_t length) noexcept {
        out_ = write_cell_head(out_, utf8.size(), kind, length);
        copy_bytes(out_, utf8.data(), utf8.size());
        out_ += utf8.size();
    }
    // Whatever `write(out)` writes at the current place; it gives the end.
    template <class Write>
    void write(Write&& write) noexcept {
        out_ = write(out_);
    }

private:
    std::uint8_t* out_;
};

}  // namespace lorvex::store
