#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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

}  // namespace
}  // namespace lorvex::store::test
