#include "store/allocation.hpp"

#include <cstdlib>

namespace lorvex::store {
namespace {
struct Faults {
    std::uint64_t countdown = 0;
    std::uint64_t made = 0;
    bool fired = false;
};
thread_local Faults faults;

// One well-predicted branch when no failure is armed.
bool injected_failure() noexcept {
    Faults& f = faults;
    ++f.made;
    if (f.countdown == 0) [[likely]]
        return false;
    if (--f.countdown != 0) return false;
    f.fired = true;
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
    faults.countdown = n;
    faults.fired = false;
}
bool fired() noexcept { return faults.fired; }
std::uint64_t count() noexcept { return faults.made; }
}  // namespace fault_injection

}  // namespace lorvex::store
