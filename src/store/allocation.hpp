// Raw memory for the store.
//
// Every byte the store holds comes through these functions, so that running
// out of memory is a std::bad_alloc the caller can turn into an ordinary
// error (never a process abort), and so that tests can make any single
// allocation fail and check that the store is left as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace lorvex::store {

// Throws std::bad_alloc on failure. A zero-byte request gives a unique pointer.
[[nodiscard]] void* allocate(std::size_t bytes);

// Resizes a block from allocate(); on failure throws std::bad_alloc and the
// old block is untouched and still owned by the caller.
[[nodiscard]] void* reallocate(void* block, std::size_t bytes);

void release(void* block) noexcept;

// Standard-library allocator over the functions above, for the store's list.
template <class T>
struct Allocator {
    using value_type = T;
    Allocator() noexcept = default;
    template <class U>
    Allocator(const Allocator<U>&) noexcept {}
    [[nodiscard]] T* allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(store::allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept { store::release(p); }
    template <class U>
    bool operator==(const Allocator<U>&) const noexcept {
        return true;
    }
};

namespace fault_injection {
// Makes the n-th allocation or reallocation from now (1-based) on this thread
// fail; 0 switches failures off. Test-only: production code never calls it.
void fail_nth(std::uint64_t n) noexcept;
// Whether an armed failure has fired since the last fail_nth().
[[nodiscard]] bool fired() noexcept;
// Allocations and reallocations made on this thread so far.
[[nodiscard]] std::uint64_t count() noexcept;
}  // namespace fault_injection

}  // namespace lorvex::store
