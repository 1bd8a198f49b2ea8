// Raw memory for the store and its blocks (block.hpp; docs/design.md,
// "Running out of memory" and "Blocks and the tail").
#include "store/block.hpp"

#include <cstdlib>

#include "store/fault_injection.hpp"

namespace lorvex::store {
namespace {
// Nothing at all outside the test build.
void fail_if_injected() {
    if constexpr (fault_injection::built_in) {
        if (fault_injection::next_allocation_fails()) throw std::bad_alloc();
    }
}
}  // namespace

void* allocate(std::size_t bytes) {
    fail_if_injected();
    void* block = std::malloc(bytes == 0 ? 1 : bytes);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void* reallocate(void* block, std::size_t bytes) {
    fail_if_injected();
    void* moved = std::realloc(block, bytes == 0 ? 1 : bytes);
    if (moved == nullptr) throw std::bad_alloc();
    return moved;
}

void release(void* block) noexcept { std::free(block); }

namespace {
std::size_t bytes_for(std::size_t capacity) {
    if (capacity > SIZE_MAX - sizeof(Block)) throw std::bad_alloc();
    return sizeof(Block) + capacity;
}
}  // namespace

Block* new_block(std::size_t capacity) {
    void* memory = allocate(bytes_for(capacity));
    auto* block = static_cast<Block*>(memory);
    block->capacity = capacity;
    block->used = 0;
    return block;
}

Block* resize_block(Block* block, std::size_t capacity) {
    auto* moved = static_cast<Block*>(reallocate(block, bytes_for(capacity)));
    moved->capacity = capacity;
    return moved;
}

}  // namespace lorvex::store
