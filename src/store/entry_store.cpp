#include "store/entry_store.hpp"

#include <utility>

namespace lorvex::store {

void EntryStore::insert_data(Entry&& entry) { entries_.push_back(std::move(entry)); }

void EntryStore::clear_data() noexcept {
    // Give the list's memory back too: a cleared store should cost nothing.
    std::vector<Entry, Allocator<Entry>>().swap(entries_);
}

std::variant<EntryStore::Entries, RangeFailure> EntryStore::get_show_data(std::uint64_t page,
                                                                          std::uint64_t row_len) const noexcept {
    auto range = page_range(page, row_len, entries_.size());
    if (auto* failure = std::get_if<RangeFailure>(&range)) return *failure;
    const auto [start, end] = std::get<PageRange>(range);
    return get_all().subspan(start, end - start);
}

}  // namespace lorvex::store
