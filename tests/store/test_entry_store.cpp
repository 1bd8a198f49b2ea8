#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "store/entry_store.hpp"
#include "store/fault_injection.hpp"
#include "table.hpp"

namespace lorvex::store::test {
namespace {

class StoreOf : public ::testing::Test {
protected:
    void fill(int n) {
        for (int i = 0; i < n; ++i) store.insert_data(build({{std::to_string(i)}}));
    }
    std::vector<Table> page(std::uint64_t p, std::uint64_t k) {
        auto outcome = store.get_show_data(p, k);
        EXPECT_TRUE(std::holds_alternative<EntryStore::Entries>(outcome));
        return contents(std::get<EntryStore::Entries>(outcome));
    }
    static std::vector<Table> numbered(int from, int to) {
        std::vector<Table> out;
        for (int i = from; i < to; ++i) out.push_back({{std::to_string(i)}});
        return out;
    }
    EntryStore store;
};

TEST_F(StoreOf, KeepsArrivalOrderAndCountsEntries) {
    EXPECT_EQ(store.get_len(), 0u);
    store.insert_data(Entry());
    store.insert_data(build({{"a", "b"}, {"c"}}));
    store.insert_data(build({{"a", "b"}, {"c"}}));  // no de-duplication
    EXPECT_EQ(store.get_len(), 3u);
    EXPECT_EQ(contents(store), (std::vector<Table>{{}, {{"a", "b"}, {"c"}}, {{"a", "b"}, {"c"}}}));
}

TEST_F(StoreOf, ServesPagesFromTheStoredEntries) {
    fill(10);
    EXPECT_EQ(page(0, 3), numbered(0, 3));
    EXPECT_EQ(page(3, 3), numbered(9, 10));
    EXPECT_EQ(page(std::uint64_t{1} << 63, 2), numbered(0, 2));
    const auto failed = store.get_show_data(4, 3);
    ASSERT_TRUE(std::holds_alternative<RangeFailure>(failed));
    EXPECT_EQ(std::get<RangeFailure>(failed).message(), "range start index 12 out of range for slice of length 10");
    EXPECT_EQ(contents(store), numbered(0, 10));
}

TEST_F(StoreOf, ClearEmptiesAndStaysUsable) {
    fill(4);
    store.clear_data();
    EXPECT_EQ(store.get_len(), 0u);
    EXPECT_EQ(store.get_all().size(), 0u);
    store.insert_data(build({{"x"}}));
    EXPECT_EQ(page(0, 1), (std::vector<Table>{{{"x"}}}));
}

Table one_cell(const std::string& text) { return {{text}}; }

// Entries built after an insert are written straight into the store's tail:
// a long run of them, some without rows, allocates for new blocks and index
// pages, not per entry.
TEST(StoreBlocks, ARunOfInsertsAllocatesOnlyNowAndThen) {
    EntryStore store;
    std::vector<Table> model;
    const std::uint64_t before = fault_injection::count();
    for (int i = 0; i < 100000; ++i) {
        model.push_back(i % 5 == 2 ? Table{} : one_cell("cell " + std::to_string(i)));
        store.insert_data(build(model.back()));
    }
    const std::uint64_t made = fault_injection::count() - before;
    EXPECT_LT(made, 100u);
    EXPECT_EQ(contents(store), model);
}

// Entries from a few bytes to more than a block, stored in one store, read
// back whole and page by page across every block boundary.
TEST(StoreBlocks, EntriesOfEverySizeReadBackAcrossBlocks) {
    const std::size_t sizes[] = {0, 5, 63, 64, 3000, 70000, std::size_t{5} << 20, 1, 12};
    EntryStore store;
    std::vector<Table> model;
    for (int i = 0; i < 180; ++i) {
        const std::size_t size = sizes[static_cast<std::size_t>(i) % std::size(sizes)];
        Table table = i % 17 == 3 ? Table{} : Table{{std::string(size, static_cast<char>('a' + i % 26)), "x"}, {}};
        store.insert_data(build(table));
        model.push_back(std::move(table));
    }
    EXPECT_EQ(contents(store), model);
    for (std::uint64_t k : {1u, 7u, 64u}) {
        std::vector<Table> paged;
        for (std::uint64_t p = 0; p * k < model.size(); ++p) {
            const auto outcome = store.get_show_data(p, k);
            ASSERT_TRUE(std::holds_alternative<EntryStore::Entries>(outcome));
            for (const StoredEntry e : std::get<EntryStore::Entries>(outcome)) paged.push_back(read(e));
        }
        EXPECT_EQ(paged, model) << "pages of " << k;
    }
}

TEST(StoreLeases, StoresTakingTurnsKeepTheirOwnEntries) {
    EntryStore a;
    EntryStore b;
    std::vector<Table> in_a;
    std::vector<Table> in_b;
    for (int i = 0; i < 3000; ++i) {
        // Runs of different lengths, so that each store sometimes gets an
        // entry built in its own tail and sometimes one built in the other's.
        const bool to_b = (i / 3) % 2 == 1 || i % 7 == 0;
        Table table = {{std::to_string(i), std::string(static_cast<std::size_t>(i % 90), 'v')}};
        (to_b ? b : a).insert_data(build(table));
        (to_b ? in_b : in_a).push_back(std::move(table));
    }
    EXPECT_EQ(contents(a), in_a);
    EXPECT_EQ(contents(b), in_b);
}

TEST(StoreLeases, EntriesAliveTogetherOnOneThreadStayApart) {
    EntryStore store;
    EntryStore other;
    store.insert_data(build(one_cell("first")));
    Entry one = build(one_cell("one"));  // in the store's tail
    Entry two = build(one_cell("two"));  // the lease is taken: a block of its own
    Entry dropped = build(one_cell("dropped"));
    Entry three = build(one_cell("three"));
    dropped = Entry();
    store.insert_data(std::move(two));
    store.insert_data(std::move(one));
    other.insert_data(std::move(three));
    store.insert_data(build(one_cell("last")));
    EXPECT_EQ(contents(store),
              (std::vector<Table>{one_cell("first"), one_cell("two"), one_cell("one"), one_cell("last")}));
    EXPECT_EQ(contents(other), (std::vector<Table>{one_cell("three")}));
}

TEST(StoreLeases, BuildersAliveTogetherWriteApart) {
    EntryStore store;
    EntryStore other;
    store.insert_data(build(one_cell("first")));
    EntryBuilder outer(2);  // takes the lease on the store's tail
    outer.begin_row(1);
    outer.add_cell("outer", true);
    outer.end_row();
    other.insert_data(build({{"inner", "cells"}}));  // while `outer` is half-way
    other.insert_data(build({{"inner again"}}));
    outer.begin_row(1);
    outer.add_cell("again", true);
    outer.end_row();
    store.insert_data(outer.finish());
    store.insert_data(build(one_cell("last")));
    EXPECT_EQ(contents(store), (std::vector<Table>{one_cell("first"), {{"outer"}, {"again"}}, one_cell("last")}));
    EXPECT_EQ(contents(other), (std::vector<Table>{{{"inner", "cells"}}, {{"inner again"}}}));
}

TEST(StoreLeases, AnEntryBuiltInATailOutlivesItsStore) {
    auto gone = std::make_unique<EntryStore>();
    gone->insert_data(build(one_cell("gone")));
    Entry pending = build({{"pending", std::string(100, 'p')}});
    gone.reset();
    EntryStore store;
    store.insert_data(std::move(pending));
    gone = std::make_unique<EntryStore>();
    gone->insert_data(build(one_cell("again")));
    gone->clear_data();
    store.insert_data(build(one_cell("after")));
    EXPECT_EQ(contents(store), (std::vector<Table>{{{"pending", std::string(100, 'p')}}, one_cell("after")}));
}

// A thread that ends lets go of its lease; the store can then write its
// tail again, and clearing it frees everything (the sanitizer build checks
// that nothing leaks).
TEST(StoreLeases, AThreadsLeaseEndsWithTheThread) {
    EntryStore store;
    std::thread([&store] { store.insert_data(build(one_cell("from a thread"))); }).join();
    const std::uint64_t before = fault_injection::count();
    store.insert_data(build(one_cell("main")));
    EXPECT_EQ(contents(store), (std::vector<Table>{one_cell("from a thread"), one_cell("main")}));
    EXPECT_LE(fault_injection::count() - before, 1u) << "the tail was not free again";
    store.clear_data();
}

}  // namespace
}  // namespace lorvex::store::test
