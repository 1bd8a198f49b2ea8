/*
 * Moving an Entry hands its block over: the source is left with no block and no ownership, so only
 * one side ever releases it.
 */
#include "store/entry.hpp"

#include <utility>

namespace lorvex::store {

Entry& Entry::operator=(Entry&& other) noexcept {
    if (this != &other) {
        // Release first, so an owned block being overwritten is not leaked.
        reset();
        block_ = std::exchange(other.block_, nullptr);
        offset_ = other.offset_;
        size_ = other.size_;
        owns_block_ = std::exchange(other.owns_block_, false);
    }
    return *this;
}

void Entry::reset() noexcept {
    Block* block = std::exchange(block_, nullptr);
    if (std::exchange(owns_block_, false)) release_block(block);
}

}  // namespace lorvex::store
