// LEB128 varints, the length prefixes of the entry encoding. A writer may
// pad a value to a wider encoding than it needs (continuation bytes carrying
// zero bits), which the reader accepts unchanged; the builder relies on this
// to fill a count reserved before it was known (docs/design.md, "The entry
// layout").
#pragma once

#include <cassert>
#include <cstdint>

namespace lorvex::store::varint {

inline constexpr unsigned max_width = 10;  // ceil(64 / 7)

[[nodiscard]] constexpr unsigned width(std::uint64_t value) noexcept {
    if (value < 0x80) [[likely]]
        return 1;
    unsigned n = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++n;
    }
    return n;
}

// Writes `value` in exactly `w` bytes; `w` must be at least width(value)
// and at most max_width, or the reader would take a byte too many.
inline void write_padded(std::uint8_t* out, std::uint64_t value, unsigned w) noexcept {
    assert(w >= width(value) && w <= max_width);
    for (unsigned i = 0; i + 1 < w; ++i) {
        out[i] = static_cast<std::uint8_t>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    out[w - 1] = static_cast<std::uint8_t>(value);
}

inline std::uint8_t* write(std::uint8_t* out, std::uint64_t value) noexcept {
    if (value < 0x80) [[likely]] {
        *out = static_cast<std::uint8_t>(value);
        return out + 1;
    }
    while (value >= 0x80) {
        *out++ = static_cast<std::uint8_t>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    *out++ = static_cast<std::uint8_t>(value);
    return out;
}

// Reads one varint and advances `in` past it. Input is trusted: it was
// written by this process.
[[nodiscard]] inline std::uint64_t read(const std::uint8_t*& in) noexcept {
    std::uint8_t byte = *in++;
    if (byte < 0x80) [[likely]]
        return byte;
    std::uint64_t value = byte & 0x7F;
    unsigned shift = 7;
    do {
        assert(shift < 7 * max_width);  // a varint of this process ends within max_width bytes
        byte = *in++;
        value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        shift += 7;
    } while (byte & 0x80);
    return value;
}

}  // namespace lorvex::store::varint
