#include "store/allocation.hpp"

#include <cstdlib>

namespace lorvex::store {
namespace {
thread_local std::uint64_t countdown = 0;
thread_local bool has_fired = false;

// One well-predicted branch when no failure is armed.
bool injected_failure() noexcept {
    if (countdown == 0) [[likely]]
        return false;
    if (--countdown != 0) return false;
    has_fired = true;
    return true;
}
}  // namespace

void* allocate(std::size_t bytes) {
    if (injected_failure()) throw std::bad_alloc();
    void* block = std::malloc(bytes == 0 ? 1 : bytes);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void* reallocate(void* block, std::size_t bytes) {
    if (injected_failure()) throw std::bad_alloc();
    void* moved = std::realloc(block, bytes == 0 ? 1 : bytes);
    if (moved == nullptr) throw std::bad_alloc();
    return moved;
}

void release(void* block) noexcept { std::free(block); }

namespace fault_injection {
void fail_nth(std::uint64_t n) noexcept {
    countdown = n;
    has_fired = false;
}
bool fired() noexcept { return has_fired; }
}  // namespace fault_injection

}  // namespace lorvex::store
