#include "store/block.hpp"

#include <new>

namespace lorvex::store {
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
