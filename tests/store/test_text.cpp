#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "store/text.hpp"

namespace lorvex::store::test {
namespace {

struct TextCase {
    const char* name;
    std::vector<std::uint32_t> code_points;
    std::string utf8;
    TextKind kind;
};

// The code points in fixed-width form of `width` bytes each.
std::vector<std::uint8_t> in_width(const std::vector<std::uint32_t>& code_points, unsigned width) {
    std::vector<std::uint8_t> out(code_points.size() * width);
    for (std::size_t i = 0; i < code_points.size(); ++i) {
        if (width == 1) out[i] = static_cast<std::uint8_t>(code_points[i]);
        if (width == 2) {
            const auto unit = static_cast<std::uint16_t>(code_points[i]);
            std::memcpy(&out[2 * i], &unit, 2);
        }
        if (width == 4) std::memcpy(&out[4 * i], &code_points[i], 4);
    }
    return out;
}

unsigned width_of(TextKind kind) { return kind == TextKind::ucs4 ? 4 : kind == TextKind::ucs2 ? 2 : 1; }

// The case padded with ASCII on both sides, long enough for the passes
// that take eight units at a time.
TextCase among_ascii(const TextCase& base) {
    const std::string pad(19, 'q');
    std::string utf8 = pad;
    utf8 += base.utf8;
    utf8 += pad;
    TextCase out{base.name, std::vector<std::uint32_t>(pad.begin(), pad.end()), utf8, base.kind};
    out.code_points.insert(out.code_points.end(), base.code_points.begin(), base.code_points.end());
    out.code_points.insert(out.code_points.end(), pad.begin(), pad.end());
    return out;
}

class Text : public ::testing::TestWithParam<TextCase> {};

// Measured, encoded and decoded in the narrowest width that holds the text
// and in every wider one (a text need not be in its narrowest form), alone
// and among ASCII.
TEST_P(Text, RoundTripsThroughUtf8) {
    for (const TextCase& c : {GetParam(), among_ascii(GetParam())}) {
        for (unsigned width = width_of(c.kind); width <= 4; width *= 2) {
            SCOPED_TRACE(width);
            const std::vector<std::uint8_t> units = in_width(c.code_points, width);
            const WideText text{units.data(), c.code_points.size(), width};
            const TextMeasure measure = measure_text(text);
            EXPECT_FALSE(measure.surrogate);
            EXPECT_EQ(measure.kind, c.kind);
            ASSERT_EQ(measure.utf8_size, c.utf8.size());
            std::string encoded(c.utf8.size(), '\0');
            encode_utf8(text, reinterpret_cast<std::uint8_t*>(encoded.data()));
            EXPECT_EQ(encoded, c.utf8);
        }
        const Utf8Measure utf8 = measure_utf8(c.utf8);
        EXPECT_EQ(utf8.kind, c.kind);
        EXPECT_EQ(utf8.length, c.code_points.size());
        const std::vector<std::uint8_t> want = in_width(c.code_points, width_of(c.kind));
        std::vector<std::uint8_t> decoded(want.size(), 0xEE);
        decode_utf8(c.utf8, c.kind, decoded.data());
        EXPECT_EQ(decoded, want);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, Text,
    ::testing::Values(TextCase{"empty", {}, "", TextKind::ascii}, TextCase{"nul", {0}, std::string(1, '\0'), TextKind::ascii},
                      TextCase{"u7f", {0x7F}, "\x7f", TextKind::ascii},
                      TextCase{"u80", {0x80}, "\xc2\x80", TextKind::latin1},
                      TextCase{"uff", {0xFF}, "\xc3\xbf", TextKind::latin1},
                      TextCase{"u100", {0x100}, "\xc4\x80", TextKind::ucs2},
                      TextCase{"u7ff", {0x7FF}, "\xdf\xbf", TextKind::ucs2},
                      TextCase{"u800", {0x800}, "\xe0\xa0\x80", TextKind::ucs2},
                      TextCase{"ud7ff_ue000", {0xD7FF, 0xE000}, "\xed\x9f\xbf\xee\x80\x80", TextKind::ucs2},
                      TextCase{"uffff", {0xFFFF}, "\xef\xbf\xbf", TextKind::ucs2},
                      TextCase{"u10000", {0x10000}, "\xf0\x90\x80\x80", TextKind::ucs4},
                      TextCase{"u20000", {0x20000}, "\xf0\xa0\x80\x80", TextKind::ucs4},
                      TextCase{"u10ffff", {0x10FFFF}, "\xf4\x8f\xbf\xbf", TextKind::ucs4},
                      TextCase{"every_length",
                               {0x41, 0xE9, 0x4E2D, 0x1F600, 0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000},
                               "A\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"
                               "\xf0\x90\x80\x80",
                               TextKind::ucs4}),
    [](const ::testing::TestParamInfo<TextCase>& c) { return std::string(c.param.name); });

// Short, and in runs long enough for the passes that take a vector of
// code points at a time, among three-byte characters.
TEST(Text, FindsLoneSurrogatesInEveryWidthThatHoldsThem) {
    for (const std::uint32_t surrogate : {0xD800u, 0xDBFFu, 0xDC00u, 0xDFFFu}) {
        const std::vector<std::uint32_t> short_text{'a', 0xE9, surrogate, 'b'};
        std::vector<std::uint32_t> long_text(40, 0x4E2D);
        long_text[21] = surrogate;
        for (const auto& code_points : {short_text, long_text}) {
            for (unsigned width : {2u, 4u}) {
                const std::vector<std::uint8_t> units = in_width(code_points, width);
                const WideText text{units.data(), code_points.size(), width};
                EXPECT_TRUE(measure_text(text).surrogate) << surrogate << " " << width;
                std::vector<std::uint8_t> out(utf8_bound(text.length, width) + 1);
                EXPECT_TRUE(encode_measured(text, out.data()).surrogate) << surrogate << " " << width;
            }
        }
    }
}

std::string repeated(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// encode_measured gives what measure_text and encode_utf8 give, in every
// width, for runs of each UTF-8 length that cross its vectors' edges.
TEST(Text, EncodingWhileMeasuringMatchesMeasuringThenEncoding) {
    const struct {
        std::uint32_t code_point;
        std::string utf8;
    } runs[] = {{0x41, "A"}, {0xE9, "\xc3\xa9"}, {0x800, "\xe0\xa0\x80"}, {0x4E2D, "\xe4\xb8\xad"},
                {0xFFFF, "\xef\xbf\xbf"}, {0x1F600, "\xf0\x9f\x98\x80"}};
    for (const auto& run : runs) {
        for (std::size_t count : {1u, 7u, 8u, 9u, 16u, 17u, 25u}) {
            std::vector<std::uint32_t> code_points(count, run.code_point);
            code_points.push_back('z');
            const std::string utf8 = repeated(run.utf8, count) + "z";
            const unsigned narrowest = run.code_point > 0xFFFF ? 4 : run.code_point > 0xFF ? 2 : 1;
            for (unsigned width = narrowest; width <= 4; width *= 2) {
                SCOPED_TRACE(std::to_string(run.code_point) + " x" + std::to_string(count) + " width " +
                             std::to_string(width));
                const std::vector<std::uint8_t> units = in_width(code_points, width);
                const WideText text{units.data(), code_points.size(), width};
                std::string out(utf8_bound(text.length, width) + 1, '\0');
                const TextMeasure both = encode_measured(text, reinterpret_cast<std::uint8_t*>(out.data()));
                const TextMeasure measured = measure_text(text);
                EXPECT_FALSE(both.surrogate);
                EXPECT_EQ(both.kind, measured.kind);
                ASSERT_EQ(both.utf8_size, utf8.size());
                EXPECT_EQ(measured.utf8_size, utf8.size());
                EXPECT_EQ(out.substr(0, both.utf8_size), utf8);
            }
        }
    }
}


// The UTF-8 of code points with no surrogate among them, made here apart
// from the store's passes.
std::string reference_utf8(const std::vector<std::uint32_t>& code_points) {
    std::string out;
    for (const std::uint32_t c : code_points) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool is_surrogate(std::uint32_t c) { return c - 0xD800u < 0x800u; }

TextKind reference_kind(const std::vector<std::uint32_t>& code_points) {
    std::uint32_t widest = 0;
    for (const std::uint32_t c : code_points) widest = std::max(widest, c);
    return widest < 0x80 ? TextKind::ascii : widest < 0x100 ? TextKind::latin1 : widest < 0x10000 ? TextKind::ucs2 : TextKind::ucs4;
}

// Each kernel with a vector form, held to the scalar one (and both to the
// reference above), for texts in `width` bytes per code point.
class Kernel : public ::testing::TestWithParam<TextKernel> {
protected:
    void SetUp() override {
        if (!has_text_kernel(GetParam())) GTEST_SKIP() << "this build or processor has no such kernel";
    }

    // Measured and encoded by the kernel under test and by the scalar one.
    static void expect_as_scalar(const std::vector<std::uint32_t>& code_points, unsigned width) {
        const std::vector<std::uint8_t> units = in_width(code_points, width);
        const WideText text{units.data(), code_points.size(), width};
        const TextMeasure scalar = measure_text(text, TextKernel::scalar);
        const TextMeasure measured = measure_text(text, GetParam());
        const bool surrogate = std::any_of(code_points.begin(), code_points.end(), is_surrogate);
        ASSERT_EQ(scalar.surrogate, surrogate);
        ASSERT_EQ(measured.surrogate, surrogate);
        std::vector<std::uint8_t> scalar_out(utf8_bound(text.length, width) + 1);
        std::vector<std::uint8_t> out(scalar_out.size());
        const TextMeasure scalar_both = encode_measured(text, scalar_out.data(), TextKernel::scalar);
        const TextMeasure both = encode_measured(text, out.data(), GetParam());
        ASSERT_EQ(scalar_both.surrogate, surrogate);
        ASSERT_EQ(both.surrogate, surrogate);
        if (surrogate) return;
        const std::string utf8 = reference_utf8(code_points);
        const TextKind kind = reference_kind(code_points);
        for (const TextMeasure& m : {scalar, measured, scalar_both, both}) {
            ASSERT_EQ(m.utf8_size, utf8.size());
            ASSERT_EQ(m.kind, kind);
        }
        ASSERT_EQ(std::string(scalar_out.begin(), scalar_out.begin() + scalar_both.utf8_size), utf8);
        ASSERT_EQ(std::string(out.begin(), out.begin() + both.utf8_size), utf8);
    }
};

// Code points drawn from the classes up to a text's widest: ASCII, the
// rest of Latin-1, two-byte, three-byte (with surrogates where asked) and
// four-byte UTF-8, each class's ends more often than its middle.
std::uint32_t draw(std::mt19937& random, unsigned widest_class, bool surrogates) {
    static constexpr std::uint32_t classes[][2] = {
        {0x00, 0x7F}, {0x80, 0xFF}, {0x100, 0x7FF}, {0x800, 0xFFFF}, {0x10000, 0x10FFFF}};
    const unsigned k = std::uniform_int_distribution<unsigned>(0, widest_class)(random);
    const auto [lo, hi] = classes[k];
    std::uint32_t c;
    switch (std::uniform_int_distribution<int>(0, 3)(random)) {
        case 0:
            c = lo;
            break;
        case 1:
            c = hi;
            break;
        default:
            c = std::uniform_int_distribution<std::uint32_t>(lo, hi)(random);
    }
    if (is_surrogate(c) && !surrogates) c = 0x4E2D;
    return c;
}

// Lengths around each vector's width (16 Latin-1, 8 UCS-2, 4 UCS-4 code
// points) and its tail, and across the points where the per-lane counts
// are summed (255 vectors of bytes, 8192 of wider lanes).
TEST_P(Kernel, MatchesTheScalarKernelOnRandomText) {
    std::mt19937 random(31);
    for (unsigned width : {1u, 2u, 4u}) {
        const unsigned widest_classes = width == 1 ? 1 : width == 2 ? 3 : 4;
        std::vector<std::size_t> lengths;
        for (std::size_t n = 0; n <= 70; ++n) lengths.push_back(n);
        const std::size_t batch = width == 1 ? 255 * 16 : 8192 * 16 / width;
        for (std::size_t n : {batch - 1, batch, batch + 1, batch + 16 / width + 3, 2 * batch + 5}) lengths.push_back(n);
        for (const std::size_t n : lengths) {
            for (unsigned widest = 0; widest <= widest_classes; ++widest) {
                SCOPED_TRACE("width " + std::to_string(width) + ", length " + std::to_string(n) +
                             ", widest class " + std::to_string(widest));
                std::vector<std::uint32_t> code_points(n);
                for (auto& c : code_points) c = draw(random, widest, false);
                expect_as_scalar(code_points, width);
                // Every code point of the widest class: the vector paths
                // that take runs of one class alone.
                for (auto& c : code_points) c = draw(random, widest, false) | (widest == 3 ? 0x800 : 0);
                expect_as_scalar(code_points, width);
            }
        }
    }
}

// A lone surrogate at every position of texts of each length up to three
// vectors, among three-byte characters (a run the vector encoder takes
// whole) and among mixed ones.
TEST_P(Kernel, FindsALoneSurrogateAtEveryLane) {
    std::mt19937 random(7);
    for (unsigned width : {2u, 4u}) {
        for (std::size_t n = 1; n <= 3 * 16 / width + 1; ++n) {
            for (std::size_t at = 0; at < n; ++at) {
                for (const std::uint32_t surrogate : {0xD800u, 0xDBFFu, 0xDC00u, 0xDFFFu}) {
                    SCOPED_TRACE("width " + std::to_string(width) + ", length " + std::to_string(n) + ", at " +
                                 std::to_string(at) + ", surrogate " + std::to_string(surrogate));
                    std::vector<std::uint32_t> code_points(n, 0x4E2D);
                    code_points[at] = surrogate;
                    expect_as_scalar(code_points, width);
                    for (std::size_t i = 0; i < n; ++i)
                        if (i != at) code_points[i] = draw(random, width == 2 ? 3 : 4, false);
                    expect_as_scalar(code_points, width);
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Kernel, ::testing::Values(TextKernel::scalar, TextKernel::vector),
                         [](const ::testing::TestParamInfo<TextKernel>& k) {
                             return std::string(k.param == TextKernel::scalar ? "scalar" : "vector");
                         });

}  // namespace
}  // namespace lorvex::store::test
