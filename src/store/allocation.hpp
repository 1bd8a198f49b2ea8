// Raw memory for the store: every byte it holds comes through these
// functions, so running out is a std::bad_alloc the caller can turn into an
// ordinary error, never a process abort; the test build makes any one of
// them fail on request (fault_injection.hpp). See docs/design.md, "Running
// out of memory".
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

// Standard-library allocator over the functions above, for the store's lists.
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

}  // namespace lorvex::store
