// The Python objects that methods return, made from the store's values.
//
// Every result is new: nothing returned shares an object with the store or
// with another result, so a caller may change what it gets freely. Making
// a result cannot fail in an ordinary way: an object that the interpreter
// cannot create is a native failure ("Python API call failed").
#pragma once

#include <cstdint>

#include "boundary/ref.hpp"
#include "store/entry_store.hpp"

namespace lorvex {

// New nested lists of new str, built straight from the stored entries
// while the caller's shared borrow keeps them in place.
[[nodiscard]] py::OwnedRef entries_to_list(store::EntryStore::Entries entries);

// Before 3.10, looks up the gc module's switches that reads pause the
// collector with; called once, when the module is imported. Importing gc
// may run Python code; nothing else here does.
void find_collector_switches();

// A new int for a count, or null with the interpreter's error set; for a
// caller that must not fail natively. size_t is 64-bit (the store requires
// it), and this is the interpreter's quickest way to an int for the counts
// a store has.
[[nodiscard]] inline PyObject* new_count(std::uint64_t count) noexcept {
    return PyLong_FromSize_t(static_cast<std::size_t>(count));
}

// A new int.
[[nodiscard]] py::OwnedRef count_to_int(std::uint64_t count);

}  // namespace lorvex
