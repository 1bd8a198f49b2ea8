// The test build's allocation failures on request (docs/design.md,
// "Running out of memory").
#include "store/fault_injection.hpp"

namespace lorvex::store::fault_injection {
namespace {
struct Faults {
    std::uint64_t countdown = 0;
    std::uint64_t made = 0;
    bool fired = false;
};
thread_local Faults faults;
}  // namespace

bool next_allocation_fails() noexcept {
    Faults& f = faults;
    ++f.made;
    if (f.countdown == 0) [[likely]]
        return false;
    if (--f.countdown != 0) return false;
    f.fired = true;
    return true;
}

void fail_nth(std::uint64_t n) noexcept {
    faults.countdown = n;
    faults.fired = false;
}

bool fired() noexcept { return faults.fired; }

std::uint64_t count() noexcept { return faults.made; }

}  // namespace lorvex::store::fault_injection
