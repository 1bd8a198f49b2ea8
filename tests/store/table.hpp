// Test helpers: build entries from plain tables and read them back.
//
// A Table is the plain form of an entry (rows of cells as strings), so
// that a test states what it expects as data and compares with ==.
#pragma once

#include <string>
#include <vector>

#include "store/entry.hpp"
#include "store/entry_builder.hpp"
#include "store/entry_store.hpp"
#include "store/packed_entry.hpp"

namespace lorvex::store::test {

using Row = std::vector<std::string>;
using Table = std::vector<Row>;

inline bool is_ascii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

inline std::uint64_t hint_or(long hint, std::size_t truth) {
    return hint < 0 ? truth : static_cast<std::uint64_t>(hint);
}

inline Entry fill(EntryBuilder& builder, const Table& table, long cell_hint) {
    for (const Row& row : table) {
        builder.begin_row(hint_or(cell_hint, row.size()));
        for (const std::string& cell : row) builder.add_cell(cell, is_ascii(cell));
        builder.end_row();
    }
    return builder.finish();
}

// In a block of its own. `row_hint`/`cell_hint` let a test pretend the
// caller's length was wrong.
inline Entry build(const Table& table, long row_hint = -1, long cell_hint = -1) {
    EntryBuilder builder(hint_or(row_hint, table.size()));
    return fill(builder, table, cell_hint);
}

// In `target`'s tail, as the module builds the entries it stores.
inline Entry build(EntryStore& target, const Table& table, long row_hint = -1, long cell_hint = -1) {
    EntryBuilder builder(target, hint_or(row_hint, table.size()));
    return fill(builder, table, cell_hint);
}

inline void insert(EntryStore& store, const Table& table) { store.insert_data(build(store, table)); }

// Measured first, then written in place: how the module stores a table whose
// cells it can read twice.
inline void insert_measured(EntryStore& store, const Table& table) {
    std::size_t size = packed_size::count(table.size());
    for (const Row& row : table) {
        size += packed_size::count(row.size());
        for (const std::string& cell : row) {
            const Utf8Measure measure = measure_utf8(cell);
            size += packed_size::cell(cell.size(), measure.kind, measure.length);
        }
    }
    store.insert_measured(size, [&](std::uint8_t* out) noexcept {
        PackedWriter writer(out);
        writer.count(table.size());
        for (const Row& row : table) {
            writer.count(row.size());
            for (const std::string& cell : row) {
                const Utf8Measure measure = measure_utf8(cell);
                writer.cell(cell, measure.kind, measure.length);
            }
        }
    });
}

// Reads an entry, stored (StoredEntry) or not (Entry).
template <class AnyEntry>
Table read(const AnyEntry& entry) {
    EntryReader reader(entry);
    Table table(reader.row_count());
    for (Row& row : table) {
        row.resize(reader.next_row());
        for (std::string& cell : row) {
            const TextCell text = reader.next_cell();
            cell.assign(text.bytes);
        }
    }
    return table;
}

// Every entry of a page or of a whole store, in order.
inline std::vector<Table> contents(EntryStore::Entries entries) {
    std::vector<Table> out;
    for (const StoredEntry e : entries) out.push_back(read(e));
    return out;
}
inline std::vector<Table> contents(const EntryStore& store) { return contents(store.get_all()); }

}  // namespace lorvex::store::test
