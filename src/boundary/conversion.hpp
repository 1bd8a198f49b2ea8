// Conversions between Python values and the store's native values.
//
// Inbound conversions give an error value for a value of the wrong kind
// (unlabelled: the caller adds the argument's name). Outbound conversions
// cannot fail in an ordinary way: an object the interpreter cannot create
// is a native failure ("Python API call failed").
#pragma once

#include <cstdint>

#include "boundary/ref.hpp"
#include "boundary/result.hpp"
#include "store/entry.hpp"
#include "store/entry_builder.hpp"
#include "store/entry_store.hpp"

namespace lorvex {

// Conversion targets named in "cannot be converted to" messages.
inline constexpr const char* sequence_target = "Sequence";
inline constexpr const char* text_target = "str";
inline constexpr const char* list_target = "list";

class Temporaries;

// A sequence of rows, each a sequence of str, read strictly in iteration
// order and stopping at the first failure. What it obtains from the
// interpreter is kept in `temporaries` until the call is over.
[[nodiscard]] Result<store::Entry> to_entry(PyObject* object, Temporaries& temporaries);
// One row appended to `builder`.
[[nodiscard]] Status to_text_row(PyObject* object, store::EntryBuilder& builder, Temporaries& temporaries);
// One cell appended to `builder`.
[[nodiscard]] Status to_text_cell(PyObject* object, store::EntryBuilder& builder);

// An integer from 0 to 2^64 - 1, through __index__.
[[nodiscard]] Result<std::uint64_t> to_count(PyObject* object);

// New nested lists of new str, built straight from the stored entries.
[[nodiscard]] py::OwnedRef entries_to_list(store::EntryStore::Entries entries);

// A new int.
[[nodiscard]] py::OwnedRef count_to_int(std::uint64_t count);

}  // namespace lorvex
