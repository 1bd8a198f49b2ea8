#include "store/text.hpp"

#include "store/copy_bytes.hpp"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
// SSE2 is part of every x86-64 processor: these need no check at run time.
// Sixteen bytes at a time: sixteen Latin-1, eight UCS-2 or four UCS-4
// code points.
// The OR of a vector's lanes of `Unit`.
template <class Unit>
std::uint32_t fold(__m128i any) noexcept {
    any = _mm_or_si128(any, _mm_srli_si128(any, 8));
    any = _mm_or_si128(any, _mm_srli_si128(any, 4));
    if (sizeof(Unit) < 4) any = _mm_or_si128(any, _mm_srli_si128(any, 2));
    if (sizeof(Unit) < 2) any = _mm_or_si128(any, _mm_srli_si128(any, 1));
    const auto lane = static_cast<std::uint32_t>(_mm_cvtsi128_si32(any));
    return sizeof(Unit) == 1 ? lane & 0xFF : sizeof(Unit) == 2 ? lane & 0xFFFF : lane;
}

template <class Unit>
__m128i splat(std::uint32_t value) noexcept {
    if (sizeof(Unit) == 1) return _mm_set1_epi8(static_cast<char>(value));
    if (sizeof(Unit) == 2) return _mm_set1_epi16(static_cast<short>(value));
    return _mm_set1_epi32(static_cast<int>(value));
}

template <class Unit>
__m128i equal(__m128i a, __m128i b) noexcept {
    if (sizeof(Unit) == 1) return _mm_cmpeq_epi8(a, b);
    if (sizeof(Unit) == 2) return _mm_cmpeq_epi16(a, b);
    return _mm_cmpeq_epi32(a, b);
}

template <class Unit>
__m128i minus(__m128i a, __m128i b) noexcept {
    if (sizeof(Unit) == 2) return _mm_sub_epi16(a, b);
    return _mm_sub_epi32(a, b);
}

// The sum of a vector's lanes of `Unit` (2 or 4 bytes).
template <class Unit>
std::size_t sum(__m128i v) noexcept {
    if (sizeof(Unit) == 2) v = _mm_madd_epi16(v, _mm_set1_epi16(1));  // pairs of lanes to 32 bits
    v = _mm_add_epi32(v, _mm_srli_si128(v, 8));
    v = _mm_add_epi32(v, _mm_srli_si128(v, 4));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
}

// Adds to `extra` the UTF-8 bytes beyond one per code point of whole
// vectors from the start, ORs the code points into `any` and marks
// surrogates; gives how many code points it took. Counts are kept per
// lane (a compare that holds subtracts -1) and summed every `batch`
// vectors, before a 16-bit lane could overflow.
template <class Unit>
std::size_t measure_vectors(const Unit* p, std::size_t n, std::uint32_t& any, std::size_t& extra,
                            std::uint32_t& surrogates) noexcept {
    constexpr std::size_t lanes = 16 / sizeof(Unit);
    constexpr std::size_t batch = 8192;
    const __m128i zero = _mm_setzero_si128();
    __m128i any_v = zero;
    std::size_t i = 0;
    if (sizeof(Unit) == 1) {
        const __m128i ones = _mm_set1_epi8(1);
        __m128i high = zero;  // two 64-bit sums
        for (; i + lanes <= n; i += lanes) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            any_v = _mm_or_si128(any_v, v);
            high = _mm_add_epi64(high, _mm_sad_epu8(_mm_and_si128(_mm_srli_epi16(v, 7), ones), zero));
        }
        extra += static_cast<std::size_t>(_mm_cvtsi128_si32(high)) +
                 static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(high, 8)));
    } else {
        const __m128i above_7f = splat<Unit>(sizeof(Unit) == 2 ? 0xFF80u : 0xFFFFFF80u);
        const __m128i above_7ff = splat<Unit>(sizeof(Unit) == 2 ? 0xF800u : 0xFFFFF800u);
        const __m128i above_ffff = splat<Unit>(0xFFFF0000u);
        const __m128i surrogate = splat<Unit>(0xD800u);
        __m128i marked = zero;
        constexpr std::size_t limits = sizeof(Unit) == 2 ? 2 : 3;  // 0x80, 0x800 (and 0x10000)
        while (i + lanes <= n) {
            // Per lane: how many of the limits its code points stayed below.
            __m128i below = zero;
            std::size_t k = 0;
            for (; k < batch && i + lanes <= n; ++k, i += lanes) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
                any_v = _mm_or_si128(any_v, v);
                const __m128i top = _mm_and_si128(v, above_7ff);
                below = minus<Unit>(below, equal<Unit>(_mm_and_si128(v, above_7f), zero));
                below = minus<Unit>(below, equal<Unit>(top, zero));
                if (sizeof(Unit) == 4) below = minus<Unit>(below, equal<Unit>(_mm_and_si128(v, above_ffff), zero));
                marked = _mm_or_si128(marked, equal<Unit>(top, surrogate));
            }
            // Each limit a code point reaches is one more UTF-8 byte.
            extra += k * lanes * limits - sum<Unit>(below);
        }
        surrogates |= static_cast<unsigned>(_mm_movemask_epi8(marked));
    }
    any |= fold<Unit>(any_v);
    return i;
}
#endif

template <class Unit>
TextMeasure measure_units(const Unit* p, std::size_t n) noexcept {
    std::uint32_t any = 0;
    std::size_t extra = 0;
    std::uint32_t surrogates = 0;
#if defined(__SSE2__)
    for (std::size_t i = measure_vectors(p, n, any, extra, surrogates); i < n; ++i) {
#else
    for (std::size_t i = 0; i < n; ++i) {
#endif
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

// A word of code points at a time: copied when they are all ASCII.
template <class Unit>
void encode_units(const Unit* p, std::size_t n, std::uint8_t* out) noexcept {
    constexpr std::uint64_t non_ascii = sizeof(Unit) == 1   ? high_bits
                                        : sizeof(Unit) == 2 ? 0xFF80FF80FF80FF80ULL
                                                            : 0xFFFFFF80FFFFFF80ULL;
    constexpr std::size_t per_word = 8 / sizeof(Unit);
    std::size_t i = 0;
    for (; i + per_word <= n; i += per_word) {
        if ((load8(p + i) & non_ascii) == 0) {
            for (std::size_t k = 0; k < per_word; ++k) out[k] = static_cast<std::uint8_t>(p[i + k]);
            out += per_word;
        } else {
            for (std::size_t k = 0; k < per_word; ++k) out = put(out, p[i + k]);
        }
    }
    for (; i < n; ++i) out = put(out, p[i]);
}

// As put, with each character's bytes made in a register and stored at
// once; a three-byte character stores four, so one byte past the end may be
// written. Little-endian machines only: the bytes go in memory order.
// Marks `surrogates` for a surrogate, which is among the three-byte code
// points, so that only those are tested.
inline std::uint8_t* put_stored(std::uint8_t* out, std::uint32_t c, std::uint32_t& surrogates) noexcept {
    if constexpr (std::endian::native != std::endian::little) {
        surrogates |= (c - 0xD800u) < 0x800u;
        return put(out, c);
    } else {
        if (c < 0x80) {
            *out = static_cast<std::uint8_t>(c);
            return out + 1;
        }
        if (c < 0x800) {
            const auto bytes = static_cast<std::uint16_t>(0x80C0 | (c >> 6) | ((c & 0x3F) << 8));
            std::memcpy(out, &bytes, 2);
            return out + 2;
        }
        if (c < 0x10000) {
            surrogates |= (c - 0xD800u) < 0x800u;
            const std::uint32_t bytes = 0x8080E0 | (c >> 12) | (((c >> 6) & 0x3F) << 8) | ((c & 0x3F) << 16);
            std::memcpy(out, &bytes, 4);
            return out + 3;
        }
        const std::uint32_t bytes =
            0x808080F0u | (c >> 18) | (((c >> 12) & 0x3F) << 8) | (((c >> 6) & 0x3F) << 16) | ((c & 0x3F) << 24);
        std::memcpy(out, &bytes, 4);
        return out + 4;
    }
}

#if defined(__SSE2__)
// Eight UCS-2 code points from U+0800 up, three UTF-8 bytes each: the
// bytes of each are made in a 32-bit lane and stored four at a time, each
// store overlapping the next, so one byte past the 24 may be written.
inline std::uint8_t* put_three_byte_vector(__m128i v, std::uint8_t* out) noexcept {
    const __m128i low6 = _mm_set1_epi16(0x3F);
    const __m128i lead = _mm_or_si128(_mm_srli_epi16(v, 12), _mm_set1_epi16(0xE0));
    const __m128i middle = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(v, 6), low6), _mm_set1_epi16(0x80));
    const __m128i last = _mm_or_si128(_mm_and_si128(v, low6), _mm_set1_epi16(0x80));
    const __m128i first_two = _mm_or_si128(lead, _mm_slli_epi16(middle, 8));
    const __m128i lanes[2] = {_mm_unpacklo_epi16(first_two, last), _mm_unpackhi_epi16(first_two, last)};
    for (const __m128i& four : lanes) {
        for (const __m128i two : {four, _mm_srli_si128(four, 8)}) {
            const auto pair = static_cast<std::uint64_t>(_mm_cvtsi128_si64(two));
            const auto first = static_cast<std::uint32_t>(pair);
            const auto second = static_cast<std::uint32_t>(pair >> 32);
            std::memcpy(out, &first, 4);
            std::memcpy(out + 3, &second, 4);
            out += 6;
        }
    }
    return out;
}
#endif

template <class Unit>
TextMeasure encode_measured_units(const Unit* p, std::size_t n, std::uint8_t* const start) noexcept {
    constexpr std::uint64_t non_ascii = sizeof(Unit) == 1   ? high_bits
                                        : sizeof(Unit) == 2 ? 0xFF80FF80FF80FF80ULL
                                                            : 0xFFFFFF80FFFFFF80ULL;
    constexpr std::size_t per_word = 8 / sizeof(Unit);
    std::uint8_t* out = start;
    std::uint32_t any = 0;  // ASCII words leave it as it is
    std::uint32_t surrogates = 0;
    const auto one = [&](std::uint32_t c) {
        any |= c;
        out = put_stored(out, c, surrogates);
    };
    std::size_t i = 0;
#if defined(__SSE2__)
    if constexpr (sizeof(Unit) == 2 && std::endian::native == std::endian::little) {
        // Runs of eight code points of three UTF-8 bytes each (most of
        // CJK text) are encoded in a vector.
        for (; i + 8 <= n; i += 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            const __m128i top = _mm_and_si128(v, _mm_set1_epi16(static_cast<short>(0xF800)));
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(top, _mm_setzero_si128())) != 0) break;
            surrogates |= static_cast<unsigned>(
                _mm_movemask_epi8(_mm_cmpeq_epi16(top, _mm_set1_epi16(static_cast<short>(0xD800)))));
            any |= 0x800;
            out = put_three_byte_vector(v, out);
        }
    }
#endif
    for (; i + per_word <= n; i += per_word) {
        if ((load8(p + i) & non_ascii) == 0) {
            for (std::size_t k = 0; k < per_word; ++k) out[k] = static_cast<std::uint8_t>(p[i + k]);
            out += per_word;
        } else if constexpr (sizeof(Unit) == 1) {
            // A word of Latin-1 with a code point from U+0080 up: that is
            // all its kind needs to know.
            any |= 0x80;
            for (std::size_t k = 0; k < per_word; ++k) out = put_stored(out, p[i + k], surrogates);
        } else {
            for (std::size_t k = 0; k < per_word; ++k) one(p[i + k]);
        }
    }
    for (; i < n; ++i) one(p[i]);
    return {static_cast<std::size_t>(out - start), kind_of(any), surrogates != 0};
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

TextMeasure encode_measured(WideText text, std::uint8_t* out) noexcept {
    switch (text.width) {
        case 1:
            return encode_measured_units(static_cast<const std::uint8_t*>(text.data), text.length, out);
        case 2:
            return encode_measured_units(static_cast<const std::uint16_t*>(text.data), text.length, out);
        default:
            return encode_measured_units(static_cast<const std::uint32_t*>(text.data), text.length, out);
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
            copy_bytes(out, in, utf8.size());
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
