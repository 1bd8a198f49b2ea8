// Growing and releasing the offset index (docs/design.md, "The index").
#include "store/offset_index.hpp"

#include <algorithm>
#include <cassert>

namespace lorvex::store {

void OffsetIndex::grow() {
    if (capacity_ < page_size) {
        // Still the first page: it doubles, and may move while it does.
        const std::uint64_t grown = std::min<std::uint64_t>(std::max<std::uint64_t>(capacity_ * 2, 16), page_size);
        if (pages_.empty()) pages_.reserve(1);
        void* page = reallocate(pages_.empty() ? nullptr : pages_[0], grown * sizeof(std::uint32_t));
        if (pages_.empty())
            pages_.push_back(static_cast<std::uint32_t*>(page));
        else
            pages_[0] = static_cast<std::uint32_t*>(page);
        capacity_ = grown;
        return;
    }
    if (pages_.size() == pages_.capacity()) pages_.reserve(pages_.size() * 2);
    pages_.push_back(static_cast<std::uint32_t*>(allocate(page_size * sizeof(std::uint32_t))));
    capacity_ += page_size;
    assert(capacity_ == pages_.size() * page_size);
}

void OffsetIndex::clear() noexcept {
    for (std::uint32_t* page : pages_) release(page);
    std::vector<std::uint32_t*, Allocator<std::uint32_t*>>().swap(pages_);
    size_ = 0;
    capacity_ = 0;
}

}  // namespace lorvex::store
