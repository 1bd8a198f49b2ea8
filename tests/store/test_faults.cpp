// Native allocation failures over a whole append: an entry is built (with
// right, wrong or missing length hints) in the tail of the store it goes
// to, in a block of its own, or in the tail of another store, and handed to
// a store that already holds entries. Every allocation on the way
// is made to fail in turn; each failure must be a std::bad_alloc that leaves
// the store, the other store, and an entry built beforehand, exactly as
// they were, or be
// absorbed (a size guess that could not be had) with the entry stored
// whole. The sanitizer build also checks that nothing leaks on any of these
// paths.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fault_loop.hpp"
#include "store/entry_builder.hpp"
#include "store/entry_store.hpp"
#include "table.hpp"

namespace lorvex::store::test {
namespace {

constexpr long unknown = -1;

// Whether the failures can also hit the building of the entry, or only
// its append.
enum class Built { under_the_faults, before_the_faults };

struct FaultCase {
    const char* name;
    Table table;
    long row_hint = unknown;   // unknown: the true count
    long cell_hint = unknown;  // the same for every row
    int stored_before = 3;
    Built built = Built::under_the_faults;
};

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

// Where the entry is built; `measured`: measured, then written in place.
enum class Place { its_tail, own_block, other_tail, measured };

class AppendUnderFaults : public ::testing::TestWithParam<std::tuple<FaultCase, Place>> {};

TEST_P(AppendUnderFaults, EachFailureLeavesTheStoreAsItWas) {
    const FaultCase& c = std::get<0>(GetParam());
    const Place where = std::get<1>(GetParam());
    if (where == Place::measured && c.built == Built::before_the_faults) GTEST_SKIP() << "nothing is built before";
    const std::vector<Table> before = earlier(c.stored_before);
    std::vector<Table> after = before;
    after.push_back(c.table);

    const std::uint64_t allocations = fail_each_allocation([&](FaultRound& round) {
        EntryStore store;
        EntryStore other;
        for (const Table& t : before) insert(store, t);
        insert(other, {{"elsewhere"}});
        const auto build_it = [&] {
            switch (where) {
                case Place::its_tail:
                    return build(store, c.table, c.row_hint, c.cell_hint);
                case Place::own_block:
                    return build(c.table, c.row_hint, c.cell_hint);
                default:
                    return build(other, c.table, c.row_hint, c.cell_hint);
            }
        };

        std::optional<Entry> entry;
        if (c.built == Built::before_the_faults) entry.emplace(build_it());
        const bool threw = round.run([&] {
            if (where == Place::measured) return insert_measured(store, c.table);
            if (!entry) entry.emplace(build_it());
            store.insert_data(std::move(*entry));
        });
        // Whatever happened, the other store's tail was only written, never
        // taken.
        EXPECT_EQ(contents(other), (std::vector<Table>{{{"elsewhere"}}})) << "allocation " << round.allocation();
        if (threw) {
            EXPECT_EQ(contents(store), before) << "allocation " << round.allocation();
            // Built, then refused: the append must not have consumed it.
            if (entry) {
                EXPECT_EQ(read(*entry), c.table) << "allocation " << round.allocation();
            }
        } else {
            EXPECT_EQ(contents(store), after) << "allocation " << round.allocation();
        }
        entry.reset();
        // Both stores keep working after either outcome.
        insert(store, {{"later"}});
        insert(other, {{"later"}});
        EXPECT_EQ(store.get_len(), (threw ? before.size() : after.size()) + 1);
        EXPECT_EQ(other.get_len(), 2u);
    });
    // In a block of its own the entry needs that block, and an entry built
    // beforehand comes to a full index; in its store's tail an entry may
    // need nothing at all.
    if ((!c.table.empty() && where == Place::own_block) || c.built == Built::before_the_faults) {
        EXPECT_GT(allocations, 0u) << "no allocation was ever made";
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
        // Only the append can fail, and the full index must grow for it.
        {"built_before_the_faults", {{"new"}}, unknown, unknown, 16, Built::before_the_faults},
    };
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<FaultCase, Place>>& param_info) {
    static const char* const places[] = {"in_its_tail", "in_its_own_block", "in_another_tail", "measured"};
    return std::string(std::get<0>(param_info.param).name) + "_" +
           places[static_cast<int>(std::get<1>(param_info.param))];
}

INSTANTIATE_TEST_SUITE_P(Cases, AppendUnderFaults,
                         ::testing::Combine(::testing::ValuesIn(cases()),
                                            ::testing::Values(Place::its_tail, Place::own_block, Place::other_tail,
                                                              Place::measured)),
                         case_name);

// Emptying gives every block back and can always be followed by appends,
// including when the first append after it meets failures.
TEST(ClearUnderFaults, EmptiedStoreTakesEntriesAgain) {
    EntryStore store;
    for (const Table& t : earlier(10)) insert(store, t);
    store.clear_data();
    fail_each_allocation(
        [&](FaultRound& round) {
            const bool threw = round.run([&] { insert(store, {{"again"}}); });
            EXPECT_EQ(contents(store), threw ? std::vector<Table>{} : std::vector<Table>{{{"again"}}});
            if (round.fired() && !threw) store.clear_data();
        },
        100);
}

}  // namespace
}  // namespace lorvex::store::test
