// Measuring, encoding and decoding the text of cells: the interpreter's
// fixed-width forms to UTF-8 and back, vector paths where the processor's
// baseline has them. Why: docs/design.md, "Text that is not ASCII".
#include "store/text.hpp"

#include "store/copy_bytes.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

// The vector paths run wherever the processor's baseline has 128-bit
// vectors: SSE2 on x86-64, which every x86-64 processor has, and Advanced
// SIMD (NEON) on aarch64, which ARMv8-A makes mandatory, so neither needs a
// check at run time and every processor of the architecture runs them.
// Their lanes are taken in memory order: little-endian only. Elsewhere the
// scalar path is all there is.
//
// No wider kernel is chosen at run time (AVX2 where the processor has it),
// because none pays enough to show. A 256-bit measuring pass runs twice as
// fast as this one alone, but on 1-4 KiB cells measuring is 4 % (Latin-1),
// 8 % (CJK) and 15 % (emoji) of an insert's time, against 40-70 % for the
// per-code-point UTF-8 writing of encode_utf8, which has no vector form;
// for 4-16 character cells the 256-bit pass gains nothing. The whole module
// built with -mavx2 and that pass inserted wide Latin-1 cells in the same
// wall time as this build, CJK and emoji ones 2-3 % faster at best, inside
// the 10-25 % spread of the runs on a shared machine (best of 25; three
// runs each for Latin-1, six for CJK and emoji).
#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#define LORVEX_TEXT_VECTORS 1
#elif defined(__aarch64__) && defined(__ARM_NEON) && defined(__BYTE_ORDER__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#include <arm_neon.h>
#define LORVEX_TEXT_VECTORS 1
#else
#define LORVEX_TEXT_VECTORS 0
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

#if LORVEX_TEXT_VECTORS
// The few lane operations the vector paths are written with, one
// definition each for SSE2 and for NEON: sixteen bytes at a time, in lanes
// of `Unit` (sixteen Latin-1, eight UCS-2 or four UCS-4 code points).
#if defined(__SSE2__)
using Vec = __m128i;

inline Vec load(const void* p) noexcept { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline Vec zero() noexcept { return _mm_setzero_si128(); }
inline Vec both(Vec a, Vec b) noexcept { return _mm_and_si128(a, b); }
inline Vec either(Vec a, Vec b) noexcept { return _mm_or_si128(a, b); }

template <class Unit>
Vec splat(std::uint32_t value) noexcept {
    if (sizeof(Unit) == 1) return _mm_set1_epi8(static_cast<char>(value));
    if (sizeof(Unit) == 2) return _mm_set1_epi16(static_cast<short>(value));
    return _mm_set1_epi32(static_cast<int>(value));
}

// All ones in each lane where a and b are equal, else zero.
template <class Unit>
Vec equal(Vec a, Vec b) noexcept {
    if (sizeof(Unit) == 1) return _mm_cmpeq_epi8(a, b);
    if (sizeof(Unit) == 2) return _mm_cmpeq_epi16(a, b);
    return _mm_cmpeq_epi32(a, b);
}

template <class Unit>
Vec minus(Vec a, Vec b) noexcept {
    if (sizeof(Unit) == 1) return _mm_sub_epi8(a, b);
    if (sizeof(Unit) == 2) return _mm_sub_epi16(a, b);
    return _mm_sub_epi32(a, b);
}

// The sum of the lanes.
template <class Unit>
std::size_t sum(Vec v) noexcept {
    if (sizeof(Unit) == 1) {
        v = _mm_sad_epu8(v, _mm_setzero_si128());  // two 64-bit sums
        return static_cast<std::uint32_t>(_mm_cvtsi128_si32(v)) +
               static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(v, 8)));
    }
    if (sizeof(Unit) == 2) v = _mm_madd_epi16(v, _mm_set1_epi16(1));  // pairs of lanes to 32 bits
    v = _mm_add_epi32(v, _mm_srli_si128(v, 8));
    v = _mm_add_epi32(v, _mm_srli_si128(v, 4));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
}

// Nonzero when any lane of a comparison's result holds.
inline std::uint32_t any_lane(Vec v) noexcept { return static_cast<std::uint32_t>(_mm_movemask_epi8(v)); }

// The low and the high eight bytes.
inline std::uint64_t low_half(Vec v) noexcept { return static_cast<std::uint64_t>(_mm_cvtsi128_si64(v)); }
inline std::uint64_t high_half(Vec v) noexcept { return low_half(_mm_srli_si128(v, 8)); }

// Shifts of 16-bit lanes, and the 16-bit lanes of the low (high) halves of
// a and b, interleaved.
template <int bits>
Vec shift_right16(Vec v) noexcept {
    return _mm_srli_epi16(v, bits);
}
template <int bits>
Vec shift_left16(Vec v) noexcept {
    return _mm_slli_epi16(v, bits);
}
inline Vec interleave_low16(Vec a, Vec b) noexcept { return _mm_unpacklo_epi16(a, b); }
inline Vec interleave_high16(Vec a, Vec b) noexcept { return _mm_unpackhi_epi16(a, b); }
#else
using Vec = uint8x16_t;

inline Vec load(const void* p) noexcept { return vld1q_u8(static_cast<const std::uint8_t*>(p)); }
inline Vec zero() noexcept { return vdupq_n_u8(0); }
inline Vec both(Vec a, Vec b) noexcept { return vandq_u8(a, b); }
inline Vec either(Vec a, Vec b) noexcept { return vorrq_u8(a, b); }

inline uint16x8_t as16(Vec v) noexcept { return vreinterpretq_u16_u8(v); }
inline uint32x4_t as32(Vec v) noexcept { return vreinterpretq_u32_u8(v); }

template <class Unit>
Vec splat(std::uint32_t value) noexcept {
    if (sizeof(Unit) == 1) return vdupq_n_u8(static_cast<std::uint8_t>(value));
    if (sizeof(Unit) == 2) return vreinterpretq_u8_u16(vdupq_n_u16(static_cast<std::uint16_t>(value)));
    return vreinterpretq_u8_u32(vdupq_n_u32(value));
}

// All ones in each lane where a and b are equal, else zero.
template <class Unit>
Vec equal(Vec a, Vec b) noexcept {
    if (sizeof(Unit) == 1) return vceqq_u8(a, b);
    if (sizeof(Unit) == 2) return vreinterpretq_u8_u16(vceqq_u16(as16(a), as16(b)));
    return vreinterpretq_u8_u32(vceqq_u32(as32(a), as32(b)));
}

template <class Unit>
Vec minus(Vec a, Vec b) noexcept {
    if (sizeof(Unit) == 1) return vsubq_u8(a, b);
    if (sizeof(Unit) == 2) return vreinterpretq_u8_u16(vsubq_u16(as16(a), as16(b)));
    return vreinterpretq_u8_u32(vsubq_u32(as32(a), as32(b)));
}

// The sum of the lanes.
template <class Unit>
std::size_t sum(Vec v) noexcept {
    if (sizeof(Unit) == 1) return vaddlvq_u8(v);
    if (sizeof(Unit) == 2) return vaddlvq_u16(as16(v));
    return vaddlvq_u32(as32(v));
}

// Nonzero when any lane of a comparison's result holds.
inline std::uint32_t any_lane(Vec v) noexcept { return vmaxvq_u8(v); }

// The low and the high eight bytes.
inline std::uint64_t low_half(Vec v) noexcept { return vgetq_lane_u64(vreinterpretq_u64_u8(v), 0); }
inline std::uint64_t high_half(Vec v) noexcept { return vgetq_lane_u64(vreinterpretq_u64_u8(v), 1); }

// Shifts of 16-bit lanes, and the 16-bit lanes of the low (high) halves of
// a and b, interleaved.
template <int bits>
Vec shift_right16(Vec v) noexcept {
    return vreinterpretq_u8_u16(vshrq_n_u16(as16(v), bits));
}
template <int bits>
Vec shift_left16(Vec v) noexcept {
    return vreinterpretq_u8_u16(vshlq_n_u16(as16(v), bits));
}
inline Vec interleave_low16(Vec a, Vec b) noexcept { return vreinterpretq_u8_u16(vzip1q_u16(as16(a), as16(b))); }
inline Vec interleave_high16(Vec a, Vec b) noexcept { return vreinterpretq_u8_u16(vzip2q_u16(as16(a), as16(b))); }
#endif

// The OR of the lanes.
template <class Unit>
std::uint32_t fold(Vec any) noexcept {
    std::uint64_t word = low_half(any) | high_half(any);
    word |= word >> 32;
    if (sizeof(Unit) < 4) word |= word >> 16;
    if (sizeof(Unit) < 2) word |= word >> 8;
    constexpr std::uint32_t unit_bits = sizeof(Unit) == 4 ? 0xFFFFFFFFu : (1u << (8 * sizeof(Unit))) - 1;
    return static_cast<std::uint32_t>(word) & unit_bits;
}

// Adds to `extra` the UTF-8 bytes beyond one per code point of whole
// vectors from the start, ORs the code points into `any` and marks
// surrogates; gives how many code points it took. Counts are kept per
// lane (a compare that holds subtracts -1) and summed every `batch`
// vectors, before a lane could overflow: a byte lane gains at most one a
// vector, a 16-bit lane two.
template <class Unit>
[[gnu::always_inline]] inline std::size_t measure_vectors(const Unit* p, std::size_t n, std::uint32_t& any, std::size_t& extra,
                            std::uint32_t& surrogates) noexcept {
    constexpr std::size_t lanes = 16 / sizeof(Unit);
    constexpr std::size_t batch = sizeof(Unit) == 1 ? 255 : 8192;
    constexpr std::size_t limits = sizeof(Unit) == 1 ? 1 : sizeof(Unit) == 2 ? 2 : 3;  // 0x80, 0x800, 0x10000
    if (n < lanes) return 0;  // most short cells: nothing to fold
    const Vec none = zero();
    // Each truncated to the lane's width.
    const Vec above_7f = splat<Unit>(0xFFFFFF80u);
    const Vec above_7ff = splat<Unit>(0xFFFFF800u);
    const Vec above_ffff = splat<Unit>(0xFFFF0000u);
    const Vec surrogate = splat<Unit>(0xD800u);
    Vec any_v = none;
    Vec marked = none;
    std::size_t i = 0;
    while (n - i >= lanes) {
        const std::size_t vectors = std::min(batch, (n - i) / lanes);
        const std::size_t end = i + vectors * lanes;
        // Per lane: how many of the limits its code points stayed below.
        Vec below = none;
        for (; i < end; i += lanes) {
            const Vec v = load(p + i);
            any_v = either(any_v, v);
            below = minus<Unit>(below, equal<Unit>(both(v, above_7f), none));
            if constexpr (sizeof(Unit) > 1) {
                const Vec top = both(v, above_7ff);
                below = minus<Unit>(below, equal<Unit>(top, none));
                marked = either(marked, equal<Unit>(top, surrogate));
            }
            if constexpr (sizeof(Unit) == 4) below = minus<Unit>(below, equal<Unit>(both(v, above_ffff), none));
        }
        // Each limit a code point reaches is one more UTF-8 byte.
        extra += vectors * lanes * limits - sum<Unit>(below);
    }
    if constexpr (sizeof(Unit) > 1) surrogates |= any_lane(marked);
    any |= fold<Unit>(any_v);
    return i;
}
#endif

template <TextKernel kernel, class Unit>
[[gnu::always_inline]] inline TextMeasure measure_units(const Unit* p, std::size_t n) noexcept {
    std::uint32_t any = 0;
    std::size_t extra = 0;
    std::uint32_t surrogates = 0;
    std::size_t i = 0;
#if LORVEX_TEXT_VECTORS
    if constexpr (kernel == TextKernel::vector) i = measure_vectors(p, n, any, extra, surrogates);
#endif
    for (; i < n; ++i) {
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

#if LORVEX_TEXT_VECTORS
// Eight UCS-2 code points from U+0800 up, three UTF-8 bytes each: the
// bytes of each are made in a 32-bit lane and stored four at a time, each
// store overlapping the next, so one byte past the 24 may be written.
inline std::uint8_t* put_three_byte_vector(Vec v, std::uint8_t* out) noexcept {
    const Vec low6 = splat<std::uint16_t>(0x3F);
    const Vec follow = splat<std::uint16_t>(0x80);
    const Vec lead = either(shift_right16<12>(v), splat<std::uint16_t>(0xE0));
    const Vec middle = either(both(shift_right16<6>(v), low6), follow);
    const Vec last = either(both(v, low6), follow);
    const Vec first_two = either(lead, shift_left16<8>(middle));
    for (const Vec four : {interleave_low16(first_two, last), interleave_high16(first_two, last)}) {
        for (const std::uint64_t pair : {low_half(four), high_half(four)}) {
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

template <TextKernel kernel, class Unit>
[[gnu::always_inline]] inline TextMeasure encode_measured_units(const Unit* p, std::size_t n, std::uint8_t* const start) noexcept {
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
#if LORVEX_TEXT_VECTORS
    if constexpr (kernel == TextKernel::vector && sizeof(Unit) == 2) {
        // Runs of eight code points of three UTF-8 bytes each (most of
        // CJK text) are encoded in a vector.
        const Vec top_bits = splat<Unit>(0xF800);
        const Vec surrogate = splat<Unit>(0xD800);
        for (; i + 8 <= n; i += 8) {
            const Vec v = load(p + i);
            const Vec top = both(v, top_bits);
            if (any_lane(equal<Unit>(top, zero())) != 0) break;
            surrogates |= any_lane(equal<Unit>(top, surrogate));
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

// Each kernel's passes inlined whole into the entry points that pick it,
// as they were when there was one: a call more would be a cost per cell.
template <TextKernel kernel>
[[gnu::always_inline]] inline TextMeasure measure_with(WideText text) noexcept {
    switch (text.width) {
        case 1:
            return measure_units<kernel>(static_cast<const std::uint8_t*>(text.data), text.length);
        case 2:
            return measure_units<kernel>(static_cast<const std::uint16_t*>(text.data), text.length);
        default:
            return measure_units<kernel>(static_cast<const std::uint32_t*>(text.data), text.length);
    }
}

template <TextKernel kernel>
[[gnu::always_inline]] inline TextMeasure encode_measured_with(WideText text, std::uint8_t* out) noexcept {
    switch (text.width) {
        case 1:
            return encode_measured_units<kernel>(static_cast<const std::uint8_t*>(text.data), text.length, out);
        case 2:
            return encode_measured_units<kernel>(static_cast<const std::uint16_t*>(text.data), text.length, out);
        default:
            return encode_measured_units<kernel>(static_cast<const std::uint32_t*>(text.data), text.length, out);
    }
}

}  // namespace

bool has_text_kernel(TextKernel kernel) noexcept { return kernel == TextKernel::scalar || LORVEX_TEXT_VECTORS; }

TextMeasure measure_text(WideText text) noexcept { return measure_with<TextKernel::vector>(text); }

TextMeasure measure_text(WideText text, TextKernel kernel) noexcept {
    return kernel == TextKernel::scalar ? measure_with<TextKernel::scalar>(text)
                                        : measure_with<TextKernel::vector>(text);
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
    return encode_measured_with<TextKernel::vector>(text, out);
}

TextMeasure encode_measured(WideText text, std::uint8_t* out, TextKernel kernel) noexcept {
    return kernel == TextKernel::scalar ? encode_measured_with<TextKernel::scalar>(text, out)
                                        : encode_measured_with<TextKernel::vector>(text, out);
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
