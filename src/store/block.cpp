#include "store/block.hpp"

#include <new>
#include <utility>

#include "store/allocation.hpp"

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
    block->holders.store(1, std::memory_order_relaxed);
    block->capacity = capacity;
    block->used = 0;
    return block;
}

Block* resize_block(Block* block, std::size_t capacity) {
    // The header is copied as bytes: nothing else can see the block.
    auto* moved = static_cast<Block*>(reallocate(block, bytes_for(capacity)));
    moved->capacity = capacity;
    return moved;
}

void hold(Block* block) noexcept { block->holders.fetch_add(1, std::memory_order_relaxed); }

void let_go(Block* block) noexcept {
    // Whoever lets go last must see every write the others made.
    if (block->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) release(block);
}

namespace lease::detail {
[[gnu::tls_model("initial-exec")]] constinit thread_local Block* slot = nullptr;
[[gnu::tls_model("initial-exec")]] constinit thread_local bool releaser_set = false;

namespace {
struct Releaser {
    Releaser() = default;
    Releaser(const Releaser&) = delete;
    Releaser& operator=(const Releaser&) = delete;
    ~Releaser() {
        if (Block* block = std::exchange(slot, nullptr)) let_go(block);
    }
};
thread_local Releaser releaser;
}  // namespace

void set_releaser() noexcept {
    (void)&releaser;  // constructs it, which registers its destructor for this thread
    releaser_set = true;
}
}  // namespace lease::detail

}  // namespace lorvex::store
