// Making each allocation of an operation fail in turn.
//
// fail_each_allocation(round) calls `round` for n = 1, 2, ...; each round
// sets up what it needs, then runs its operation once through
// FaultRound::run, during which the n-th store allocation fails with
// std::bad_alloc, and then checks the outcome (the strong guarantee: either
// the operation threw and changed nothing, or it absorbed the failure and
// did its whole work). The loop ends after the first round in which no
// failure fired, that is once n is past the last allocation the operation
// makes, so every allocation on its way has failed once.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <new>

#include "store/fault_injection.hpp"

namespace lorvex::store::test {

class FaultRound {
public:
    explicit FaultRound(std::uint64_t n) noexcept : n_(n) {}

    // Runs `operation` with the round's allocation failing; true when the
    // failure surfaced as std::bad_alloc, false when the operation ended
    // normally (nothing fired, or the failure was absorbed).
    template <class Operation>
    bool run(Operation&& operation) {
        fault_injection::fail_nth(n_);
        const std::uint64_t before = fault_injection::count();
        bool threw = false;
        try {
            operation();
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        fired_ = fault_injection::fired();
        made_ = fault_injection::count() - before;
        fault_injection::fail_nth(0);
        ran_ = true;
        EXPECT_TRUE(fired_ || !threw) << "std::bad_alloc without an injected failure, allocation " << n_;
        return threw;
    }

    // Which allocation fails in this round, for messages.
    [[nodiscard]] std::uint64_t allocation() const noexcept { return n_; }
    [[nodiscard]] bool fired() const noexcept { return fired_; }
    [[nodiscard]] bool ran() const noexcept { return ran_; }
    // Allocations the operation asked for, the failed one included.
    [[nodiscard]] std::uint64_t made() const noexcept { return made_; }

private:
    std::uint64_t n_;
    std::uint64_t made_ = 0;
    bool fired_ = false;
    bool ran_ = false;
};

// Gives the number of rounds in which the failure fired: how many
// allocations the operation makes, counting those that an absorbed
// failure adds.
template <class Round>
std::uint64_t fail_each_allocation(Round&& round, std::uint64_t limit = 10000) {
    for (std::uint64_t n = 1; n <= limit; ++n) {
        FaultRound fault(n);
        round(fault);
        if (!fault.ran()) {
            ADD_FAILURE() << "round " << n << " never ran its operation";
            return n - 1;
        }
        if (!fault.fired()) {
            // The round without a failure is the operation's clean run: each
            // of its allocations has failed in one of the rounds before.
            EXPECT_EQ(fault.made(), n - 1) << "the rounds did not fail every allocation in turn";
            return n - 1;
        }
    }
    ADD_FAILURE() << "allocations never stopped failing";
    return limit;
}

}  // namespace lorvex::store::test
