// The entries of one Database, oldest first.
//
// The store does no locking: its owner serialises access (exclusive for
// insert_data and clear_data, shared for the rest). Reads hand out views of
// the stored entries; the caller copies what it returns while its shared
// access is held, so nothing returned ever shares memory with the store.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "store/allocation.hpp"
#include "store/entry.hpp"
#include "store/paging.hpp"

namespace lorvex::store {

class EntryStore {
public:
    using Entries = std::span<const Entry>;

    // Appends in amortised constant time. Throws std::bad_alloc and then
    // leaves the store (and `entry`) as they were.
    void insert_data(Entry&& entry);
    [[nodiscard]] Entries get_all() const noexcept { return {entries_.data(), entries_.size()}; }
    [[nodiscard]] std::uint64_t get_len() const noexcept { return entries_.size(); }
    void clear_data() noexcept;
    [[nodiscard]] std::variant<Entries, RangeFailure> get_show_data(std::uint64_t page,
                                                                    std::uint64_t row_len) const noexcept;

private:
    std::vector<Entry, Allocator<Entry>> entries_;
};

}  // namespace lorvex::store
