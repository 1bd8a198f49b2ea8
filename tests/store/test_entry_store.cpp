#include <gtest/gtest.h>

#include <variant>

#include "store/allocation.hpp"
#include "store/entry_store.hpp"
#include "table.hpp"

namespace lorvex::store::test {
namespace {

std::vector<Table> contents(EntryStore::Entries entries) {
    std::vector<Table> out;
    for (const Entry& e : entries) out.push_back(read(e));
    return out;
}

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
    EXPECT_EQ(contents(store.get_all()), (std::vector<Table>{{}, {{"a", "b"}, {"c"}}, {{"a", "b"}, {"c"}}}));
}

TEST_F(StoreOf, ServesPagesFromTheStoredEntries) {
    fill(10);
    EXPECT_EQ(page(0, 3), numbered(0, 3));
    EXPECT_EQ(page(3, 3), numbered(9, 10));
    EXPECT_EQ(page(std::uint64_t{1} << 63, 2), numbered(0, 2));
    const auto failed = store.get_show_data(4, 3);
    ASSERT_TRUE(std::holds_alternative<RangeFailure>(failed));
    EXPECT_EQ(std::get<RangeFailure>(failed).message(), "range start index 12 out of range for slice of length 10");
    EXPECT_EQ(contents(store.get_all()), numbered(0, 10));
}

TEST_F(StoreOf, ClearEmptiesAndStaysUsable) {
    fill(4);
    store.clear_data();
    EXPECT_EQ(store.get_len(), 0u);
    EXPECT_TRUE(store.get_all().empty());
    store.insert_data(build({{"x"}}));
    EXPECT_EQ(page(0, 1), (std::vector<Table>{{{"x"}}}));
}

TEST_F(StoreOf, FailedAppendLeavesTheStoreAsItWas) {
    fill(4);  // the list is full: the next append must grow it
    for (std::uint64_t n = 1;; ++n) {
        Entry entry = build({{"new"}});
        fault_injection::fail_nth(n);
        bool threw = false;
        try {
            store.insert_data(std::move(entry));
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        fault_injection::fail_nth(0);
        if (!threw) break;
        EXPECT_EQ(contents(store.get_all()), numbered(0, 4));
        EXPECT_EQ(read(entry), (Table{{"new"}}));  // not consumed by the failed append
        ASSERT_LT(n, 100u);
    }
    EXPECT_EQ(store.get_len(), 5u);
}

}  // namespace
}  // namespace lorvex::store::test
