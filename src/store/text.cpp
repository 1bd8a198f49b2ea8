#include "store/text.hpp"

#include <cstring>

namespace lorvex::store {
namespace {

constexpr std::uint64_t high_bits = 0x8080808080808080ULL;

// Eight bytes at `p`, in memory order whatever the machine's.
inline std::uint64_t load8(const void* p) noexcept {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
}

constexpr TextKind kind_of(std::uint32_t any_bits) noexcept {
    // The kinds' limits are powers of two, so the OR of all code points
    // crosses one exactly when the largest does.
    return any_bits < 0x80 ? TextKind::ascii
           : any_bits < 0x100 ? TextKind::latin1
           : any_bits < 0x10000 ? TextKind::ucs2
                                : TextKind::ucs4;
}

template <class Unit>
TextMeasure measure_units(const Unit* p, std::size_t n) noexcept {
    std::uint32_t any = 0;
    std::size_t extra = 0;
    std::uint32_t surrogates = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t c = p[i];
        any |= c;
        extra += (c >= 0x80) + (c >= 0x800) + (c >= 0x10000);
        surrogates |= (c - 0xD800u) < 0x800u;
    }
    return {n + extra, kind_of(any), surrogates != 0};
}

inline std::uint8_t* put(std::uint8_t* out, std::uint32_t c) noexcept {
    if (c < 0x80) {
        *out++ = static_cast<std::uint8_t>(c);
    } else if (c < 0x800) {
        *out++ = static_cast<std::uint8_t>(0xC0 | (c >> 6));
        *out++ = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out++ = static_cast<std::uint8_t>(0xE0 | (c >> 12));
        *out++ = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    } else {
        *out++ = static_cast<std::uint8_t>(0xF0 | (c >> 18));
        *out++ = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
        *out++ = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    }
    return out;
}

// Eight code points at a time while they are ASCII, one at a time else.
template <class Unit>
void encode_units(const Unit* p, std::size_t n, std::uint8_t* out) noexcept {
    constexpr std::uint64_t non_ascii = sizeof(Unit) == 1   ? high_bits
                                        : sizeof(Unit) == 2 ? 0xFF80FF80FF80FF80ULL
                                                            : 0xFFFFFF80FFFFFF80ULL;
    constexpr std::size_t per_word = 8 / sizeof(Unit);
    std::size_t i = 0;
    while (i < n) {
        if (i + per_word <= n && (load8(p + i) & non_ascii) == 0) {
            for (std::size_t k = 0; k < per_word; ++k) out[k] = static_cast<std::uint8_t>(p[i + k]);
            out += per_word;
            i += per_word;
            continue;
        }
        out = put(out, p[i++]);
    }
}

// `Unit` is wide enough for every code point of the text.
template <class Unit>
void decode_units(const std::uint8_t* in, std::size_t size, Unit* out) noexcept {
    std::size_t i = 0;
    while (i < size) {
        if (i + 8 <= size && (load8(in + i) & high_bits) == 0) {
            for (std::size_t k = 0; k < 8; ++k) out[k] = in[i + k];
            out += 8;
            i += 8;
            continue;
        }
        const std::uint32_t b = in[i];
        std::uint32_t c;
        if (b < 0x80) {
            c = b;
            i += 1;
        } else if (b < 0xE0) {
            c = ((b & 0x1F) << 6) | (in[i + 1] & 0x3Fu);
            i += 2;
        } else if (sizeof(Unit) == 1 || b < 0xF0) {
            c = ((b & 0x0F) << 12) | ((in[i + 1] & 0x3Fu) << 6) | (in[i + 2] & 0x3Fu);
            i += 3;
        } else {
            c = ((b & 0x07) << 18) | ((in[i + 1] & 0x3Fu) << 12) | ((in[i + 2] & 0x3Fu) << 6) | (in[i + 3] & 0x3Fu);
            i += 4;
        }
        *out++ = static_cast<Unit>(c);
    }
}

}  // namespace

TextMeasure measure_text(WideText text) noexcept {
    switch (text.width) {
        case 1:
            return measure_units(static_cast<const std::uint8_t*>(text.data), text.length);
        case 2:
            return measure_units(static_cast<const std::uint16_t*>(text.data), text.length);
        default:
            return measure_units(static_cast<const std::uint32_t*>(text.data), text.length);
    }
}

void encode_utf8(WideText text, std::uint8_t* out) noexcept {
    switch (text.width) {
        case 1:
            return encode_units(static_cast<const std::uint8_t*>(text.data), text.length, out);
        case 2:
            return encode_units(static_cast<const std::uint16_t*>(text.data), text.length, out);
        default:
            return encode_units(static_cast<const std::uint32_t*>(text.data), text.length, out);
    }
}

Utf8Measure measure_utf8(std::string_view utf8) noexcept {
    std::uint32_t widest_lead = 0;
    std::uint64_t continuations = 0;
    for (const char ch : utf8) {
        const auto b = static_cast<std::uint8_t>(ch);
        const bool continuation = (b & 0xC0) == 0x80;
        continuations += continuation;
        if (!continuation && b > widest_lead) widest_lead = b;
    }
    const TextKind kind = widest_lead < 0x80   ? TextKind::ascii
                          : widest_lead < 0xC4 ? TextKind::latin1  // C2 and C3 lead U+0080 to U+00FF
                          : widest_lead < 0xF0 ? TextKind::ucs2
                                               : TextKind::ucs4;
    return {kind, utf8.size() - continuations};
}

void decode_utf8(std::string_view utf8, TextKind kind, void* out) noexcept {
    const auto* in = reinterpret_cast<const std::uint8_t*>(utf8.data());
    switch (kind) {
        case TextKind::ascii:
            std::memcpy(out, in, utf8.size());
            return;
        case TextKind::latin1:
            return decode_units(in, utf8.size(), static_cast<std::uint8_t*>(out));
        case TextKind::ucs2:
            return decode_units(in, utf8.size(), static_cast<std::uint16_t*>(out));
        case TextKind::ucs4:
            return decode_units(in, utf8.size(), static_cast<std::uint32_t*>(out));
    }
}

}  // namespace lorvex::store
