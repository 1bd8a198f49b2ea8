/*
 * Sends every store allocation through malloc, realloc and free, turning a null result into
 * std::bad_alloc; in the test build, fault injection can fail the next allocation before any
 * memory is touched.
 */
#include "store/allocation.hpp"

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
    // When realloc fails it leaves the old block allocated, so the throw leaves that block with
    // the caller.
    void* moved = std::realloc(block, bytes == 0 ? 1 : bytes);
    if (moved == nullptr) throw std::bad_alloc();
    return moved;
}

void release(void* block) noexcept { std::free(block); }

}  // namespace lorvex::store
