#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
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
        for (int i = 0; i < n; ++i) insert(store, {{std::to_string(i)}});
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
    insert(store, {{"a", "b"}, {"c"}});
    store.insert_data(build({{"a", "b"}, {"c"}}));  // no de-duplication, wherever it was built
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
    EXPECT_EQ(store.footprint().reserved, 0u);
    insert(store, {{"x"}});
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
        insert(store, model.back());
    }
    const std::uint64_t made = fault_injection::count() - before;
    EXPECT_LT(made, 100u);
    EXPECT_EQ(contents(store), model);
}

// Entries from a few bytes to more than a block, built in the store's tail
// or in blocks of their own or measured and written in place, stored in one store, read back whole and page
// by page across every block boundary.
TEST(StoreBlocks, EntriesOfEverySizeReadBackAcrossBlocks) {
    const std::size_t sizes[] = {0, 5, 63, 64, 3000, 70000, std::size_t{5} << 20, 1, 12};
    EntryStore store;
    std::vector<Table> model;
    for (int i = 0; i < 180; ++i) {
        const std::size_t size = sizes[static_cast<std::size_t>(i) % std::size(sizes)];
        Table table = i % 17 == 3 ? Table{} : Table{{std::string(size, static_cast<char>('a' + i % 26)), "x"}, {}};
        if (i % 4 == 3)
            insert_measured(store, table);
        else
            store.insert_data(i % 4 == 1 ? build(table) : build(store, table));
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

TEST(StoreTails, StoresTakingTurnsKeepTheirOwnEntries) {
    EntryStore a;
    EntryStore b;
    std::vector<Table> in_a;
    std::vector<Table> in_b;
    for (int i = 0; i < 3000; ++i) {
        // Runs of different lengths, each entry built in one store's tail and
        // stored in that store or in the other one.
        const bool to_b = (i / 3) % 2 == 1 || i % 7 == 0;
        const bool built_in_b = (i / 5) % 2 == 1;
        Table table = {{std::to_string(i), std::string(static_cast<std::size_t>(i % 90), 'v')}};
        Entry entry = build(built_in_b ? b : a, table);
        (to_b ? b : a).insert_data(std::move(entry));
        (to_b ? in_b : in_a).push_back(std::move(table));
    }
    EXPECT_EQ(contents(a), in_a);
    EXPECT_EQ(contents(b), in_b);
}

// Storing an entry built in the tail allocates nothing and copies nothing:
// its bytes are already where the store reads them.
TEST(StoreTails, AnEntryBuiltInTheTailIsStoredWhereItWasWritten) {
    EntryStore store;
    insert(store, one_cell("first"));
    const EntryStore::Footprint before = store.footprint();
    const std::uint64_t allocations = fault_injection::count();
    insert(store, {{"second", "entry"}});
    EXPECT_EQ(fault_injection::count(), allocations);
    EXPECT_EQ(store.footprint().reserved, before.reserved);
    EXPECT_EQ(contents(store), (std::vector<Table>{one_cell("first"), {{"second", "entry"}}}));
}

// A builder or an entry that is dropped unstored, whether it stayed in the
// tail or outgrew it into a block of its own, leaves the store as it was:
// the next entry goes where the dropped one would have.
TEST(StoreTails, WhatIsDroppedUnstoredLeavesTheTailAsItWas) {
    EntryStore store;
    insert(store, one_cell("first"));
    const EntryStore::Footprint before = store.footprint();
    { Entry dropped = build(store, one_cell("dropped entry")); }
    {
        EntryBuilder half_way(store, 2);
        half_way.begin_row(1);
        half_way.add_cell("half", true);
        half_way.end_row();
    }
    { Entry outgrown = build(store, one_cell(std::string(5000, 'o'))); }
    EXPECT_EQ(store.footprint().reserved, before.reserved);
    EXPECT_EQ(store.footprint().stored, before.stored);
    const std::uint64_t allocations = fault_injection::count();
    insert(store, one_cell("second"));
    EXPECT_EQ(fault_injection::count(), allocations) << "the tail was not free again";
    EXPECT_EQ(contents(store), (std::vector<Table>{one_cell("first"), one_cell("second")}));
}

// An entry that outgrows the tail moves to a block of its own, which the
// store then takes over whole as its new tail: the entry is not copied
// again, and the next entry goes into that block.
TEST(StoreTails, AnEntryThatOutgrowsTheTailBecomesTheNextTail) {
    EntryStore store;
    insert(store, one_cell("first"));
    const std::string big(9000, 'b');
    const std::uint64_t allocations = fault_injection::count();
    insert(store, {{big}, {"after"}});
    const std::uint64_t made = fault_injection::count() - allocations;
    EXPECT_GE(made, 1u);
    insert(store, one_cell("into the new tail"));
    EXPECT_EQ(fault_injection::count() - allocations, made) << "the entry's block did not become the tail";
    EXPECT_EQ(contents(store),
              (std::vector<Table>{one_cell("first"), {{big}, {"after"}}, one_cell("into the new tail")}));
    const EntryStore::Footprint footprint = store.footprint();
    EXPECT_LT(footprint.reserved - footprint.stored, 2 * big.size());
}

TEST(StoreTails, BuildersForTwoStoresAliveTogetherWriteApart) {
    EntryStore store;
    EntryStore other;
    insert(store, one_cell("first"));
    insert(other, one_cell("other's first"));
    EntryBuilder outer(store, 2);
    outer.begin_row(1);
    outer.add_cell("outer", true);
    outer.end_row();
    // While `outer` is half-way, as when a conversion's code inserts into
    // another store.
    insert(other, {{"inner", "cells"}});
    other.insert_data(build({{"inner again"}}));
    outer.begin_row(1);
    outer.add_cell("again", true);
    outer.end_row();
    store.insert_data(outer.finish());
    insert(store, one_cell("last"));
    EXPECT_EQ(contents(store), (std::vector<Table>{one_cell("first"), {{"outer"}, {"again"}}, one_cell("last")}));
    EXPECT_EQ(contents(other),
              (std::vector<Table>{one_cell("other's first"), {{"inner", "cells"}}, {{"inner again"}}}));
}

// Threads that take turns on one store, each insert made whole before the
// next starts (as the Database's borrow does), fill the one tail the store
// has: its blocks are exactly those of the same entries stored by one
// thread. The open block is at most twice the one before it, so its unused
// part stays below what is stored (the closed blocks keep under 4 KiB each).
class StoreThreads : public ::testing::TestWithParam<int> {};

TEST_P(StoreThreads, ThreadsTakingTurnsReserveWhatOneThreadDoes) {
    const int threads = GetParam();
    constexpr int per_thread = 20000;
    const auto entry_of = [](int i) { return one_cell("t" + std::to_string(i % 10)); };

    EntryStore alone;
    for (int i = 0; i < threads * per_thread; ++i) insert(alone, entry_of(i));

    EntryStore shared;
    std::mutex borrow;
    std::condition_variable turn_changed;
    int turn = 0;  // strict turns: thread k inserts entries k, k + threads, ...
    std::vector<std::thread> workers;
    for (int k = 0; k < threads; ++k) {
        workers.emplace_back([&, k] {
            for (int i = k; i < threads * per_thread; i += threads) {
                std::unique_lock<std::mutex> held(borrow);
                turn_changed.wait(held, [&] { return turn == i; });
                insert(shared, entry_of(i));
                ++turn;
                turn_changed.notify_all();
            }
        });
    }
    for (std::thread& worker : workers) worker.join();

    EXPECT_EQ(contents(shared), contents(alone));
    const EntryStore::Footprint want = alone.footprint();
    const EntryStore::Footprint got = shared.footprint();
    EXPECT_EQ(got.stored, want.stored);
    EXPECT_EQ(got.reserved, want.reserved);
    EXPECT_LT(got.reserved - got.stored, got.stored + 4096) << "reserved far beyond what is stored";
}

INSTANTIATE_TEST_SUITE_P(Threads, StoreThreads, ::testing::Values(2, 4),
                         [](const ::testing::TestParamInfo<int>& threads) {
                             return std::to_string(threads.param) + "_threads";
                         });

}  // namespace
}  // namespace lorvex::store::test
