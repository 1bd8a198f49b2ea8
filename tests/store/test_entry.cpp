/*
 * Checks that entries read back exactly as the tables they were built from: tables of every shape,
 * with row and cell hints that are too low or too high; each UTF-8 length boundary keeping its
 * kind and code-point count; moves; and LEB128 varints at every padded width. Failure injection
 * makes each allocation of a build fail in turn, and either the build throws or it yields the
 * whole entry. Further cases check that entries built in blocks of their own, even with builders
 * alive at the same time, never share bytes.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fault_loop.hpp"
#include "store/varint.hpp"
#include "table.hpp"

namespace lorvex::store::test {
namespace {

// One round-trip case; a hint of -1 stands for the true count through hint_or, and any other value
// is passed to the builder as the row or cell count.
struct RoundTrip {
    const char* name;
    Table table;
    long row_hint;
    long cell_hint;
};

class EntryRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(EntryRoundTrip, ReadsBackWhatWasBuilt) {
    const RoundTrip& c = GetParam();
    // Built in a block of its own, so the result depends only on the builder and reader and not on
    // any store.
    EXPECT_EQ(read(build(c.table, c.row_hint, c.cell_hint)), c.table);
}

// Cells "0" to "n-1". At 300 cells the count needs varint::width(300) = 2 bytes, while the hint 0
// of cells_beyond_hint has width 1.
Row many_cells(std::size_t n) {
    Row row;
    for (std::size_t i = 0; i < n; ++i) row.push_back(std::to_string(i));
    return row;
}

// One single-cell row per number. For 20000 rows, varint::width(20000) = 3, since 20000 >= 16384,
// while the hint 0 has width 1.
Table many_rows(std::size_t n) {
    Table table;
    for (std::size_t i = 0; i < n; ++i) table.push_back({std::to_string(i)});
    return table;
}

INSTANTIATE_TEST_SUITE_P(
    Tables, EntryRoundTrip,
    ::testing::Values(RoundTrip{"no_rows", {}, -1, -1}, RoundTrip{"empty_rows", {{}, {}}, -1, -1},
                      RoundTrip{"ragged", {{"a", "b"}, {"c"}, {}, {"d", "e", "f"}}, -1, -1},
                      RoundTrip{"nul_and_empty", {{std::string("\0", 1), "", std::string("a\0b", 3)}}, -1, -1},
                      RoundTrip{"non_ascii", {{"\xc3\xbc", "\xf0\x9f\x98\x80", "plain"}}, -1, -1},
                      RoundTrip{"long_cell", {{std::string(100000, 'x'), "y"}}, -1, -1},
                      // Hints that are too low force counts to outgrow their reserved room.
                      RoundTrip{"cells_beyond_hint", {many_cells(300), {"z"}}, -1, 0},
                      RoundTrip{"rows_beyond_hint", many_rows(20000), 0, -1},
                      // Hints that are too high (a lying __len__) must change nothing.
                      RoundTrip{"hints_too_high", {{"a"}, {"b", "c"}}, 1L << 40, 1L << 40},
                      RoundTrip{"huge_hint_no_rows", {}, 1L << 62, -1}),
    [](const ::testing::TestParamInfo<RoundTrip>& round_trip) { return std::string(round_trip.param.name); });

// The expected kind is that of the widest code point, and length counts code points rather than
// bytes.
struct CellKind {
    const char* name;
    std::string utf8;
    TextKind kind;
    std::uint64_t length;
};

class EntryCellKind : public ::testing::TestWithParam<CellKind> {};

// Every UTF-8 length boundary, alone and among ASCII, and a cell long
// enough for a two-byte head.
TEST_P(EntryCellKind, KeepsTheKindAndLengthOfEachCell) {
    const CellKind& want = GetParam();
    EntryBuilder builder(1);
    builder.begin_row(2);
    // The second argument says whether the cell is ASCII, just as table.hpp passes is_ascii. Here
    // it is true only for the ascii cases.
    builder.add_cell(want.utf8, want.kind == TextKind::ascii);
    builder.add_cell("abc", true);
    builder.end_row();
    const Entry entry = builder.finish();
    EntryReader reader(entry);
    ASSERT_EQ(reader.row_count(), 1u);
    ASSERT_EQ(reader.next_row(), 2u);
    const TextCell cell = reader.next_cell();
    EXPECT_EQ(cell.bytes, want.utf8);
    EXPECT_EQ(cell.kind, want.kind);
    EXPECT_EQ(cell.length, want.length);
    // Reading a plain cell after the tested one shows that the first cell's head and bytes were
    // consumed to their exact end.
    const TextCell after = reader.next_cell();
    EXPECT_EQ(after.bytes, "abc");
    EXPECT_EQ(after.kind, TextKind::ascii);
}

// For example, u20000_among_latin1 is 2 + 4 = 6 bytes and 2 code points, and the four-byte
// character makes it ucs4.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, EntryCellKind,
    ::testing::Values(CellKind{"ascii", "abc", TextKind::ascii, 3}, CellKind{"empty", "", TextKind::ascii, 0},
                      CellKind{"u7f", "\x7f", TextKind::ascii, 1}, CellKind{"u80", "\xc2\x80", TextKind::latin1, 1},
                      CellKind{"uff_among_ascii", "a\xc3\xbf" "b", TextKind::latin1, 3},
                      CellKind{"u100", "\xc4\x80", TextKind::ucs2, 1}, CellKind{"u7ff", "\xdf\xbf", TextKind::ucs2, 1},
                      CellKind{"u800", "\xe0\xa0\x80", TextKind::ucs2, 1},
                      CellKind{"uffff_among_ascii", "ab\xef\xbf\xbf", TextKind::ucs2, 3},
                      CellKind{"u10000", "\xf0\x90\x80\x80", TextKind::ucs4, 1},
                      CellKind{"u20000_among_latin1", "\xc3\xa9\xf0\xa0\x80\x80", TextKind::ucs4, 2},
                      CellKind{"u10ffff", "\xf4\x8f\xbf\xbf", TextKind::ucs4, 1},
                      CellKind{"long_latin1", std::string(70, 'x') + "\xc3\xa9", TextKind::latin1, 71},
                      CellKind{"long_ascii", std::string(70, 'x'), TextKind::ascii, 70},
                      CellKind{"many_code_points", std::string(200, 'x') + "\xc3\xa9", TextKind::latin1, 201}),
    [](const ::testing::TestParamInfo<CellKind>& kind) { return std::string(kind.param.name); });

TEST(Entry, MoveLeavesTheSourceEmpty) {
    Entry a = build({{"x"}});
    Entry b = std::move(a);
    // A moved-from entry reads as a table with no rows.
    EXPECT_EQ(read(a), Table{});  // NOLINT(bugprone-use-after-move): moved-from state is specified
    EXPECT_EQ(read(b), (Table{{"x"}}));
    b = build({{"y"}, {"z"}});
    EXPECT_EQ(read(b), (Table{{"y"}, {"z"}}));
}

class VarintWidths : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(VarintWidths, PaddedAndMinimalEncodingsReadBack) {
    const std::uint64_t value = GetParam();
    // Room for the widest encoding, max_width = 10 bytes.
    std::uint8_t buffer[varint::max_width];
    const unsigned minimal = varint::width(value);
    // Each width from the minimal one up to 10 must read back the same value and move `at` by
    // exactly w bytes. For example, 128 has minimal width 2, so it is tried at widths 2 through
    // 10.
    for (unsigned w = minimal; w <= varint::max_width; ++w) {
        varint::write_padded(buffer, value, w);
        const std::uint8_t* at = buffer;
        EXPECT_EQ(varint::read(at), value) << "width " << w;
        EXPECT_EQ(at, buffer + w);
    }
    // The unpadded writer must choose the minimal width.
    const std::uint8_t* end = varint::write(buffer, value);
    EXPECT_EQ(end, buffer + minimal);
}

// Pairs on each side of the 7-bit boundaries (127 and 128 take 1 and 2 bytes, 16383 and 16384 take
// 2 and 3), plus the 64-bit extremes, where ~0ull takes all 10 bytes.
INSTANTIATE_TEST_SUITE_P(Values, VarintWidths,
                         ::testing::Values(0u, 1u, 127u, 128u, 16383u, 16384u, (1ull << 32) - 1, 1ull << 32,
                                           (1ull << 63) - 1, 1ull << 63, ~0ull));

// Every allocation the builder makes can fail; each failure must surface as
// std::bad_alloc and leave nothing behind (checked under the sanitizers).
TEST(EntryBuilderFaults, EveryAllocationFailureIsAnException) {
    // Covers 200 short cells, a 5000-byte cell and an empty row.
    const Table table = {many_cells(200), {"a", std::string(5000, 'b')}, {}, {"c"}};
    const std::uint64_t allocations = fail_each_allocation(
        [&](FaultRound& round) {
            // Empty until build returns, since a thrown failure leaves no entry to read.
            std::optional<Entry> entry;
            // A failed size guess is absorbed: the entry is still whole.
            if (!round.run([&] { entry.emplace(build(table, 1, 1)); })) {
                EXPECT_EQ(read(*entry), table) << "allocation " << round.allocation();
            }
        },
        1000);
    // Zero would mean no round ever fired, so nothing was tested.
    EXPECT_GT(allocations, 0u);
}

// Without a store to write into, each entry is packed in a block of its own;
// what a finished entry holds must never be shared with the next one.
TEST(EntryOwnBlocks, FinishedEntriesShareNothingWithTheNextOne) {
    const Table big = {{std::string(70000, 'b')}, {"tail"}};
    const std::vector<Table> tables = {{{"first", "entry"}}, {{"second"}, {"x", "y"}}, big, {{"after", "big"}}};
    std::vector<Entry> entries;
    for (const Table& table : tables) entries.push_back(build(table));
    // All reads happen after all builds, so any later build that wrote over an earlier entry's
    // bytes would show here.
    for (std::size_t i = 0; i < tables.size(); ++i) EXPECT_EQ(read(entries[i]), tables[i]) << "entry " << i;
}

TEST(EntryOwnBlocks, BuildersAliveTogetherOnOneThreadStayApart) {
    EntryBuilder outer(2);
    outer.begin_row(1);
    outer.add_cell("outer", true);
    outer.end_row();
    // A second builder on the same thread, started and finished while `outer` still has a row to
    // add.
    const Entry inner = build({{"inner", "cells"}});  // made while `outer` is half-way
    outer.begin_row(1);
    outer.add_cell("again", true);
    outer.end_row();
    EXPECT_EQ(read(outer.finish()), (Table{{"outer"}, {"again"}}));
    EXPECT_EQ(read(inner), (Table{{"inner", "cells"}}));
    // A builder started after both have finished must also stay apart.
    EXPECT_EQ(read(build({{"later"}})), (Table{{"later"}}));
}

}  // namespace
}  // namespace lorvex::store::test
