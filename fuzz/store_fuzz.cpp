// libFuzzer target over the entry store.
//
// The input is read as a sequence of operations on two EntryStores and on
// plain references (vectors of strings) kept beside them; after each
// operation they must agree. Besides the five store operations the sequence
// mixes in entries built with wrong, missing or absurd length hints, in a
// store's tail or in a block of their own, builders that nest on one
// thread, entries built in one store's tail and stored in the other, or
// dropped unstored, or kept while another store is cleared, always within
// the rule that nothing changes a store while an entry is being built in
// its tail, allocation failures at any point of an append (which must
// leave the store as it was), varint round trips, and page requests whose
// arithmetic sits near 2^63 and 2^64 against counts anywhere in the 64-bit
// range. The reference pages with 128-bit arithmetic reduced
// modulo 2^64 and writes its own messages, so it shares no code with the
// store's paging.
#include <fuzzer/FuzzedDataProvider.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "store/entry.hpp"
#include "store/entry_builder.hpp"
#include "store/entry_store.hpp"
#include "store/fault_injection.hpp"
#include "store/varint.hpp"

namespace {

using namespace lorvex::store;

struct Cell {
    std::string bytes;
    bool ascii;
    bool operator==(const Cell&) const = default;
};
using Row = std::vector<Cell>;
using Table = std::vector<Row>;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "store_fuzz: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

Table read_cells(EntryReader reader) {
    Table table(reader.row_count());
    for (Row& row : table) {
        row.resize(reader.next_row());
        for (Cell& cell : row) {
            const TextCell text = reader.next_cell();
            cell = Cell{std::string(text.bytes), text.kind == TextKind::ascii};
        }
    }
    return table;
}

Table read(const Entry& entry) { return read_cells(EntryReader(entry)); }

Table read(StoredEntry entry) { return read_cells(EntryReader(entry)); }

std::uint64_t interesting_u64(FuzzedDataProvider& in) {
    constexpr std::uint64_t top = ~std::uint64_t{0};
    constexpr std::uint64_t half = std::uint64_t{1} << 63;
    const std::uint64_t small = in.ConsumeIntegralInRange<std::uint64_t>(0, 16);
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0:
            return small;
        case 1:
            return top - small;
        case 2:
            return half + small;
        case 3:
            return half - small;
        case 4:
            return (std::uint64_t{1} << in.ConsumeIntegralInRange<int>(0, 63)) + small - 8;
        case 5:
            return top / (small + 1);
        case 6:
            return half / (small + 1) + in.ConsumeIntegral<std::int8_t>();
        default:
            return in.ConsumeIntegral<std::uint64_t>();
    }
}

std::uint64_t hint(FuzzedDataProvider& in, std::size_t truth) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
            return truth;
        case 1:
            return 0;
        case 2:
            return 1;
        case 3:
            return truth + in.ConsumeIntegralInRange<std::uint64_t>(0, 300);
        case 4:
            return in.ConsumeIntegralInRange<std::uint64_t>(0, 1000);
        default:
            return interesting_u64(in);
    }
}

Table make_table(FuzzedDataProvider& in) {
    Table table(in.ConsumeIntegralInRange<std::size_t>(0, 6));
    for (Row& row : table) {
        // Mostly short rows; now and then one whose cell count needs a
        // wider varint than its hint reserved.
        const std::size_t cells = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::size_t>(0, 6)
                                                   : in.ConsumeIntegralInRange<std::size_t>(0, 300);
        row.resize(cells);
        for (Cell& cell : row) {
            std::size_t size;
            switch (in.ConsumeIntegralInRange<int>(0, 3)) {
                case 0:
                    size = 0;
                    break;
                case 1:
                    size = in.ConsumeIntegralInRange<std::size_t>(1, 8);
                    break;
                case 2:
                    size = in.ConsumeIntegralInRange<std::size_t>(60, 70);
                    break;  // around the short-cell limit
                default:
                    size = in.ConsumeIntegralInRange<std::size_t>(0, 3000);
                    break;
            }
            const char fill = static_cast<char>(in.ConsumeIntegral<std::uint8_t>());
            cell.bytes.assign(size, fill);
            if (size > 0) cell.bytes[size / 2] = static_cast<char>(in.ConsumeIntegral<std::uint8_t>());
            // Bytes given as UTF-8 are stored with the kind their lead
            // bytes show, which is ASCII when none leads a sequence.
            cell.ascii = in.ConsumeBool() || measure_utf8(cell.bytes).kind == TextKind::ascii;
        }
    }
    return table;
}

void add_rows(EntryBuilder& builder, FuzzedDataProvider& in, const Table& table, std::size_t from, std::size_t to) {
    for (std::size_t r = from; r < to; ++r) {
        builder.begin_row(hint(in, table[r].size()));
        for (const Cell& cell : table[r]) builder.add_cell(cell.bytes, cell.ascii);
        builder.end_row();
    }
}

// Builds `table` in `target`'s tail, or in a block of its own without one,
// giving each count a hint from the input.
Entry build(FuzzedDataProvider& in, const Table& table, EntryStore* target) {
    EntryBuilder builder =
        target != nullptr ? EntryBuilder(*target, hint(in, table.size())) : EntryBuilder(hint(in, table.size()));
    add_rows(builder, in, table, 0, table.size());
    return builder.finish();
}

// What the store's paging must do, computed independently.
struct Expected {
    bool failed;
    std::string message;
    std::uint64_t start, end;
};

Expected reference_page(std::uint64_t page, std::uint64_t row_len, std::uint64_t count) {
    using u128 = unsigned __int128;
    const u128 mod = u128{1} << 64;
    const auto start = static_cast<std::uint64_t>((u128{page} * row_len) % mod);
    const auto end = static_cast<std::uint64_t>(((u128{page} + 1) % mod * row_len) % mod);
    char text[160];
    if (count < end) {
        if (start > count) {
            std::snprintf(text, sizeof text, "range start index %" PRIu64 " out of range for slice of length %" PRIu64,
                          start, count);
            return {true, text, 0, 0};
        }
        return {false, "", start, count};
    }
    if (end < start) {
        std::snprintf(text, sizeof text, "slice index starts at %" PRIu64 " but ends at %" PRIu64, start, end);
        return {true, text, 0, 0};
    }
    return {false, "", start, end};
}

void check_paging(std::uint64_t page, std::uint64_t row_len, std::uint64_t count) {
    const Expected want = reference_page(page, row_len, count);
    const auto got = page_range(page, row_len, count);
    if (want.failed) {
        const auto* failure = std::get_if<RangeFailure>(&got);
        check(failure != nullptr, "page_range served a page that must fail");
        check(failure->message() == want.message, "page_range failure message differs");
    } else {
        const auto* range = std::get_if<PageRange>(&got);
        check(range != nullptr, "page_range failed a page that must be served");
        check(range->start == want.start && range->end == want.end, "page_range bounds differ");
    }
}

class Session {
public:
    explicit Session(FuzzedDataProvider& in) : in_(in) {}

    void run() {
        while (in_.remaining_bytes() > 0) {
            // Most operations go to the first store; the second one takes
            // turns with it, so that entries are built in either's tail.
            current_ = in_.ConsumeIntegralInRange<int>(0, 3) == 0 ? 1 : 0;
            switch (in_.ConsumeIntegralInRange<int>(0, 11)) {
                case 0:
                case 1:
                    insert();
                    break;
                case 2:
                    insert_under_failure();
                    break;
                case 3:
                    nested_builders();
                    break;
                case 4:
                    compare_all();
                    break;
                case 5:
                    check(store().get_len() == model().size(), "get_len differs");
                    break;
                case 6:
                    if (in_.ConsumeIntegralInRange<int>(0, 3) == 0) {
                        store().clear_data();
                        model().clear();
                    }
                    break;
                case 10:
                    held_entries();
                    break;
                case 11:
                    pending_across_clear();
                    break;
                case 7:
                    show();
                    break;
                case 8:
                    check_paging(interesting_u64(in_), interesting_u64(in_), interesting_u64(in_));
                    break;
                default:
                    varints();
                    break;
            }
        }
        for (current_ = 0; current_ < 2; ++current_) compare_all();
    }

private:
    EntryStore& store() { return stores_[current_]; }
    std::vector<Table>& model() { return models_[current_]; }
    EntryStore& other_store() { return stores_[1 - current_]; }
    std::vector<Table>& other_model() { return models_[1 - current_]; }

    // Where a new entry for the current store is built: mostly in its tail,
    // as the module builds, else in a block of its own or the other's tail.
    EntryStore* place() {
        switch (in_.ConsumeIntegralInRange<int>(0, 3)) {
            case 0:
                return nullptr;
            case 1:
                return &other_store();
            default:
                return &store();
        }
    }

    void insert() {
        Table table = make_table(in_);
        Entry entry = build(in_, table, place());
        check(read(entry) == table, "an entry does not read back as built");
        store().insert_data(std::move(entry));
        model().push_back(std::move(table));
    }

    // The n-th allocation of an append fails: either the append throws and
    // the store is as it was, or the failure is absorbed and the entry whole.
    void insert_under_failure() {
        Table table = make_table(in_);
        fault_injection::fail_nth(in_.ConsumeIntegralInRange<std::uint64_t>(1, 12));
        bool threw = false;
        EntryStore* const where = place();
        try {
            Entry entry = build(in_, table, where);
            store().insert_data(std::move(entry));
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        const bool fired = fault_injection::fired();
        fault_injection::fail_nth(0);
        check(!threw || fired, "bad_alloc without an injected failure");
        if (!threw) model().push_back(std::move(table));
        compare_all();
    }

    // A builder made while another is alive on the same thread, as when a
    // conversion runs code that inserts into another store. While the outer
    // one writes in a store's tail, nothing else touches that store.
    void nested_builders() {
        Table outer = make_table(in_);
        Table inner = make_table(in_);
        const bool outer_in_tail = in_.ConsumeBool();
        EntryBuilder first =
            outer_in_tail ? EntryBuilder(store(), hint(in_, outer.size())) : EntryBuilder(outer.size());
        const std::size_t split = outer.empty() ? 0 : in_.ConsumeIntegralInRange<std::size_t>(0, outer.size());
        add_rows(first, in_, outer, 0, split);
        {
            // Into either store when the outer entry is in a block of its own.
            const bool elsewhere = outer_in_tail || in_.ConsumeBool();
            EntryStore& target = elsewhere ? other_store() : store();
            Entry entry = build(in_, inner, in_.ConsumeBool() ? &target : nullptr);
            check(read(entry) == inner, "a nested builder's entry differs");
            target.insert_data(std::move(entry));
            (elsewhere ? other_model() : model()).push_back(inner);
        }
        add_rows(first, in_, outer, split, outer.size());
        Entry entry = first.finish();
        check(read(entry) == outer, "the outer builder's entry differs");
        store().insert_data(std::move(entry));
        model().push_back(outer);
    }

    // Several entries alive at once: each is stored in either store, in
    // any order, or dropped unstored. At most one of them waits in each
    // store's tail, and a store takes nothing else while one does.
    void held_entries() {
        const std::size_t n = in_.ConsumeIntegralInRange<std::size_t>(1, 4);
        std::vector<Table> tables;
        std::vector<Entry> entries;
        std::vector<int> tail_of;   // the store whose tail holds the entry, or -1
        int waiting[2] = {-1, -1};  // the entry waiting in each store's tail
        for (std::size_t i = 0; i < n; ++i) {
            tables.push_back(make_table(in_));
            int in_tail = in_.ConsumeIntegralInRange<int>(-1, 1);
            if (in_tail >= 0 && waiting[in_tail] >= 0) in_tail = -1;
            entries.push_back(build(in_, tables.back(), in_tail >= 0 ? &stores_[in_tail] : nullptr));
            tail_of.push_back(in_tail);
            if (in_tail >= 0) waiting[in_tail] = static_cast<int>(i);
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t k = (i + in_.ConsumeIntegralInRange<std::size_t>(0, n - 1)) % n;
            if (tables[k].empty() && EntryReader(entries[k]).row_count() != 0) fail("an entry without rows has rows");
            int to = in_.ConsumeIntegralInRange<int>(-1, 1);  // -1: dropped
            const auto free_for = [&](int s) { return waiting[s] < 0 || waiting[s] == static_cast<int>(k); };
            if (to >= 0 && !free_for(to)) to = free_for(1 - to) ? 1 - to : -1;
            if (to >= 0) {
                if (read(entries[k]) != tables[k]) fail("a held entry changed");
                stores_[to].insert_data(std::move(entries[k]));
                models_[to].push_back(std::move(tables[k]));
            } else {
                entries[k] = Entry();
            }
            if (tail_of[k] >= 0) waiting[tail_of[k]] = -1;
            tail_of[k] = -1;
            tables[k].clear();
        }
        compare_all();
    }

    // An entry built in a block of its own or in the other store's tail
    // outlives the store's contents.
    void pending_across_clear() {
        Table table = make_table(in_);
        Entry entry = build(in_, table, in_.ConsumeBool() ? &other_store() : nullptr);
        store().clear_data();
        model().clear();
        check(read(entry) == table, "a pending entry changed when its store was cleared");
        const bool elsewhere = in_.ConsumeBool();
        (elsewhere ? other_store() : store()).insert_data(std::move(entry));
        (elsewhere ? other_model() : model()).push_back(std::move(table));
        compare_all();
    }

    void compare_all() {
        const auto all = store().get_all();
        check(all.size() == model().size(), "get_all size differs");
        std::size_t i = 0;
        for (const StoredEntry stored : all) check(read(stored) == model()[i++], "a stored entry differs");
        // A page of one starts its walk at an arbitrary position.
        for (std::size_t j = 0; j < all.size(); j += 1 + j / 3) {
            const auto one = store().get_show_data(j, 1);
            const auto* entries = std::get_if<EntryStore::Entries>(&one);
            check(entries != nullptr && entries->size() == 1, "a page of one entry is missing");
            check(read(*entries->begin()) == model()[j], "entry by position differs");
        }
    }

    void show() {
        const std::uint64_t page =
            in_.ConsumeBool() ? in_.ConsumeIntegralInRange<std::uint64_t>(0, 8) : interesting_u64(in_);
        const std::uint64_t row_len =
            in_.ConsumeBool() ? in_.ConsumeIntegralInRange<std::uint64_t>(0, 8) : interesting_u64(in_);
        const Expected want = reference_page(page, row_len, model().size());
        const auto got = store().get_show_data(page, row_len);
        if (want.failed) {
            const auto* failure = std::get_if<RangeFailure>(&got);
            check(failure != nullptr, "get_show_data served a page that must fail");
            check(failure->message() == want.message, "get_show_data failure message differs");
            return;
        }
        const auto* entries = std::get_if<EntryStore::Entries>(&got);
        check(entries != nullptr, "get_show_data failed a page that must be served");
        check(entries->size() == want.end - want.start, "get_show_data page size differs");
        std::size_t i = 0;
        for (const StoredEntry stored : *entries)
            check(read(stored) == model()[want.start + i++], "get_show_data entry differs");
    }

    void varints() {
        const std::uint64_t value = interesting_u64(in_);
        const unsigned width = varint::width(value);
        const unsigned padded = in_.ConsumeIntegralInRange<unsigned>(width, varint::max_width);
        std::uint8_t bytes[varint::max_width + 1] = {};
        bytes[varint::max_width] = 0xEE;
        std::uint8_t* end = varint::write(bytes, value);
        check(static_cast<unsigned>(end - bytes) == width, "varint width differs from what write wrote");
        const std::uint8_t* at = bytes;
        check(varint::read(at) == value && at == end, "minimal varint does not read back");
        varint::write_padded(bytes, value, padded);
        at = bytes;
        check(varint::read(at) == value && at == bytes + padded, "padded varint does not read back");
        check(bytes[varint::max_width] == 0xEE, "varint wrote past its width");
    }

    FuzzedDataProvider& in_;
    EntryStore stores_[2];
    std::vector<Table> models_[2];
    int current_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    Session(in).run();
    return 0;
}
