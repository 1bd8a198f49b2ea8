// Text in the two forms the store meets: the interpreter's fixed-width form
// (1, 2 or 4 bytes per code point) on the way in and out, and UTF-8 in the
// cells. A cell keeps the kind of its widest character and its number of
// code points, so that a read makes its text at the final size and fills
// it in one pass; the passes here are the only per-byte work on text that
// is not ASCII. Why: docs/design.md, "Text that is not ASCII".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lorvex::store {

// The narrowest fixed width that holds every code point of a text; the
// values are the cell's low two bits.
enum class TextKind : std::uint8_t { ascii = 0, latin1 = 1, ucs2 = 2, ucs4 = 3 };

// The largest code point of each kind, as the interpreter asks for it when
// it makes a text of that kind.
[[nodiscard]] constexpr std::uint32_t max_code_point(TextKind kind) noexcept {
    constexpr std::uint32_t max[] = {0x7F, 0xFF, 0xFFFF, 0x10FFFF};
    return max[static_cast<unsigned>(kind)];
}

// A text in fixed-width form: `length` code points of `width` bytes each.
struct WideText {
    const void* data;
    std::size_t length;
    unsigned width;  // 1, 2 or 4
};

// What encoding a WideText takes: its UTF-8 size and its narrowest kind
// (which a text from anywhere but the interpreter's own makers may be
// narrower than its width). `surrogate`: it holds a lone surrogate, which
// has no UTF-8 form; the other fields are then meaningless.
struct TextMeasure {
    std::size_t utf8_size;
    TextKind kind;
    bool surrogate;
};

[[nodiscard]] TextMeasure measure_text(WideText text) noexcept;
// Writes measure_text(text).utf8_size bytes; the text holds no surrogate.
void encode_utf8(WideText text, std::uint8_t* out) noexcept;

// The most UTF-8 bytes a text of `length` code points of `width` bytes
// each can take.
[[nodiscard]] constexpr std::size_t utf8_bound(std::size_t length, unsigned width) noexcept {
    // Indexed by the width (1, 2 or 4): no branch.
    constexpr std::uint8_t most[] = {0, 2, 3, 0, 4};
    return length * most[width];
}
// Measures and encodes in one pass: writes what measure_text would measure
// at `out`, which has room for utf8_bound bytes and one more (which it may
// overwrite), and gives that measure (what is written is meaningless when
// the text holds a surrogate).
[[nodiscard]] TextMeasure encode_measured(WideText text, std::uint8_t* out) noexcept;

// The passes above that have a vector form (measure_text, encode_measured)
// in the kernel named; the calls above take `vector`. `vector` is the
// processor's 128-bit one (SSE2 on x86-64, NEON on aarch64) where the build
// has one, `scalar` the portable one, which the tests hold it to.
enum class TextKernel : std::uint8_t { scalar, vector };
[[nodiscard]] bool has_text_kernel(TextKernel kernel) noexcept;
[[nodiscard]] TextMeasure measure_text(WideText text, TextKernel kernel) noexcept;
[[nodiscard]] TextMeasure encode_measured(WideText text, std::uint8_t* out, TextKernel kernel) noexcept;

// The kind and number of code points of valid UTF-8.
struct Utf8Measure {
    TextKind kind;
    std::uint64_t length;
};
[[nodiscard]] Utf8Measure measure_utf8(std::string_view utf8) noexcept;

// Fills `out`, room for exactly `length` code points of `kind`'s width
// (1 byte for ascii and latin1), from valid UTF-8 that holds that many,
// none wider than `kind`.
void decode_utf8(std::string_view utf8, TextKind kind, void* out) noexcept;

}  // namespace lorvex::store
