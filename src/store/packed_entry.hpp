// An entry packed by a caller that knows every row and cell before it
// writes any: measured first (packed_size), then written in one pass where
// the store puts it (EntryStore::insert_measured), in the layout of
// entry.hpp with every count in its shortest form. Text that is not ASCII
// is measured only for the most it can take (packed_size::wide_cell_bound)
// and measured exactly as it is encoded in place (write_wide_cell), so the
// entry goes in by EntryStore::insert_bounded. Why: docs/design.md, "The
// plain-table path".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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

// The most a cell of `length` code points of `width` bytes each (a text in
// fixed-width form) can take.
[[nodiscard]] constexpr std::size_t wide_cell_bound(std::size_t length, unsigned width) noexcept {
    const std::size_t bytes = utf8_bound(length, width);
    return varint::width(cell_head(bytes, TextKind::latin1)) + varint::width(text_tail(length, TextKind::ascii)) +
           bytes;
}

// More than wide_cell_bound for any width, cheaper to reckon: four bytes
// per code point and two heads of the widest the first could need.
[[nodiscard]] constexpr std::size_t any_cell_bound(std::size_t length) noexcept {
    return (length << 2) + 2 * varint::width(std::uint64_t{length} << 3);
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

// Writes a cell given in fixed-width form at `out`, measured as it is
// encoded: `out` has room for packed_size::wide_cell_bound bytes and one
// more, which this may overwrite. The text goes after room for the widest
// head it could need, and moves down when its head is narrower (only a
// text near a varint's limit). Gives the cell's end, or null when the text
// holds a lone surrogate (what is written is then meaningless).
[[nodiscard]] inline std::uint8_t* write_wide_cell(std::uint8_t* out, WideText text) noexcept {
    const std::size_t bound = utf8_bound(text.length, text.width);
    const std::size_t room = varint::width(cell_head(bound, TextKind::latin1)) +
                             varint::width(text_tail(text.length, TextKind::ascii));
    const TextMeasure measure = encode_measured(text, out + room);
    if (measure.surrogate) [[unlikely]]
        return nullptr;
    const std::size_t head = packed_size::cell(measure.utf8_size, measure.kind, text.length) - measure.utf8_size;
    if (head != room) [[unlikely]]
        std::memmove(out + head, out + room, measure.utf8_size);
    (void)write_cell_head(out, measure.utf8_size, measure.kind, text.length);
    return out + head + measure.utf8_size;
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
    // Where the next byte goes.
    [[nodiscard]] std::uint8_t* at() const noexcept { return out_; }

private:
    std::uint8_t* out_;
};

}  // namespace lorvex::store
