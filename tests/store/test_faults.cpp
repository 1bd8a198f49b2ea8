// Native allocation failures over a whole append: an entry is built (with
// right, wrong or missing length hints), in the tail the store lent to the
// thread, with no lease at all, or in the tail of another store, and
// handed to a store that already holds entries. Every allocation on the way
// is made to fail in turn; each failure must be a std::bad_alloc that leaves
// the store exactly as it was, or be absorbed (a size guess that could not
// be had) with the entry stored whole. The sanitizer build also checks that
// nothing leaks on any of these paths.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "store/fault_injection.hpp"
#include "store/entry_builder.hpp"
#include "store/entry_store.hpp"
#include "table.hpp"

namespace lorvex::store::test {
namespace {

constexpr long unknown = -1;

struct FaultCase {
    const char* name;
    Table table;
    long row_hint = unknown;   // unknown: the true count
    long cell_hint = unknown;  // the same for every row
    int stored_before = 3;
};

Entry build_case(const FaultCase& c) {
    EntryBuilder builder(c.row_hint < 0 ? c.table.size() : static_cast<std::uint64_t>(c.row_hint));
    for (const Row& row : c.table) {
        builder.begin_row(c.cell_hint < 0 ? row.size() : static_cast<std::uint64_t>(c.cell_hint));
        for (const std::string& cell : row) builder.add_cell(cell, is_ascii(cell));
        builder.end_row();
    }
    return builder.finish();
}

std::vector<Table> contents(const EntryStore& store) {
    std::vector<Table> out;
    for (const StoredEntry e : store.get_all()) out.push_back(read(e));
    return out;
}

std::vector<Table> earlier(int n) {
    std::vector<Table> out;
    for (int i = 0; i < n; ++i) out.push_back({{"entry " + std::to_string(i), "\xc3\xbc"}, {}});
    return out;
}

Row cells(int n, std::size_t size) {
    Row row;
    for (int i = 0; i < n; ++i) row.push_back(std::string(size, static_cast<char>('a' + i % 26)));
    return row;
}

// Where the thread's lease is when the entry is built.
enum class Lease { this_store, none, other_store };

void drop_the_lease() {
    if (Block* block = lease::take()) let_go(block);
}

class AppendUnderFaults : public ::testing::TestWithParam<std::tuple<FaultCase, Lease>> {};

TEST_P(AppendUnderFaults, EachFailureLeavesTheStoreAsItWas) {
    const FaultCase& c = std::get<0>(GetParam());
    const Lease where = std::get<1>(GetParam());
    const std::vector<Table> before = earlier(c.stored_before);
    std::vector<Table> after = before;
    after.push_back(c.table);

    int fired_at = 0;
    for (std::uint64_t n = 1;; ++n) {
        ASSERT_LT(n, 10000u) << "allocations never stopped failing";
        EntryStore store;
        EntryStore other;
        for (const Table& t : before) store.insert_data(build(t));
        if (where == Lease::none) drop_the_lease();
        if (where == Lease::other_store) other.insert_data(build({{"elsewhere"}}));

        fault_injection::fail_nth(n);
        bool threw = false;
        try {
            Entry entry = build_case(c);
            store.insert_data(std::move(entry));
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        const bool fired = fault_injection::fired();
        fault_injection::fail_nth(0);

        if (fired) ++fired_at;
        if (threw) {
            EXPECT_TRUE(fired);
            EXPECT_EQ(contents(store), before) << "allocation " << n;
        } else {
            EXPECT_EQ(contents(store), after) << "allocation " << n;
        }
        // The store keeps working after either outcome.
        store.insert_data(build({{"later"}}));
        EXPECT_EQ(store.get_len(), (threw ? before.size() : after.size()) + 1);
        if (!fired) break;
    }
    // Without a lease the entry needs a block of its own; in a lent tail it
    // may need nothing at all.
    if (!c.table.empty() && where == Lease::none) {
        EXPECT_GT(fired_at, 0) << "no allocation was ever made";
    }
}

std::vector<FaultCase> cases() {
    const Row wide = cells(300, 3);  // a count of 300 needs two bytes
    const Row tall = {std::string(70000, 'x'), "\xf0\x9f\x98\x80", std::string(65, 'y'), ""};
    return {
        {"hints_right", {{"a", "b"}, {}, {"\xc3\xbc", std::string(1, '\0')}}},
        {"empty_entry", {}},
        {"empty_rows", {{}, {}, {}}},
        {"into_an_empty_store", {{"a"}}, unknown, unknown, 0},
        {"store_list_full", {{"a"}}, unknown, unknown, 4},
        {"index_page_full", {{"a"}}, unknown, unknown, 16},
        {"fills_the_first_block", {cells(20, 12)}, unknown, unknown, 6},
        {"hints_missing", {wide, wide, {"z"}}, 0, 0},
        {"hints_too_low", {wide, {"z"}, wide}, 1, 1},
        {"hints_far_too_high", {{"a", "b"}, {"c"}}, 1L << 40, 1L << 40},
        {"first_row_guides_the_size", {cells(4, 10), cells(4, 10), cells(4, 10), cells(4, 10)}, 1000},
        {"long_cells", {tall, tall}},
        {"long_cells_hints_missing", {tall, wide, tall}, 0, 0},
    };
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<FaultCase, Lease>>& param_info) {
    static const char* const leases[] = {"in_its_tail", "without_lease", "in_another_tail"};
    return std::string(std::get<0>(param_info.param).name) + "_" +
           leases[static_cast<int>(std::get<1>(param_info.param))];
}

INSTANTIATE_TEST_SUITE_P(Cases, AppendUnderFaults,
                         ::testing::Combine(::testing::ValuesIn(cases()),
                                            ::testing::Values(Lease::this_store, Lease::none, Lease::other_store)),
                         case_name);

// Emptying gives every block back and can always be followed by appends,
// including when the first append after it meets failures.
TEST(ClearUnderFaults, EmptiedStoreTakesEntriesAgain) {
    EntryStore store;
    for (const Table& t : earlier(10)) store.insert_data(build(t));
    store.clear_data();
    for (std::uint64_t n = 1;; ++n) {
        ASSERT_LT(n, 100u);
        fault_injection::fail_nth(n);
        bool threw = false;
        try {
            store.insert_data(build({{"again"}}));
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        const bool fired = fault_injection::fired();
        fault_injection::fail_nth(0);
        EXPECT_EQ(contents(store), threw ? std::vector<Table>{} : std::vector<Table>{{{"again"}}});
        if (!fired) break;
        if (!threw) store.clear_data();
    }
}

}  // namespace
}  // namespace lorvex::store::test
