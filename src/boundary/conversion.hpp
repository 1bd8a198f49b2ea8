// Python values to the store's native values: the arguments of the methods.
//
// A value of the wrong kind gives an error value, unlabelled: the method
// adds the argument's name (ErrorValue::label_argument_error). Values are
// read strictly in iteration order and a conversion stops at its first
// failure, so later items are never looked at and nothing half-converted
// reaches the store.
#pragma once

#include <cstdint>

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

// A sequence of rows, each a sequence of str, built for `target` (in its
// tail: nothing else may change `target` until the entry is stored or
// dropped). What it obtains from the interpreter is kept in `temporaries`
// until the call is over.
[[nodiscard]] Result<store::Entry> to_entry(store::EntryStore& target, PyObject* object, Temporaries& temporaries);
// Stores `object` in `target` at once if it is a plain table: an exact list
// or tuple of exact lists or tuples of exact str whose UTF-8 is at hand
// (ASCII; with the interpreter lock, also text whose UTF-8 is made). Storing
// one runs nothing and allocates no Python object, so no call can meet it
// but one that the caller keeps off `target` (with the lock, none; without
// it, the caller holds the flag). Anything else, lists that other threads
// hold, and a store that cannot get the memory give false with nothing
// changed: to_entry then converts it and reports what it meets.
[[nodiscard]] bool insert_plain_table(store::EntryStore& target, PyObject* object) noexcept;
// One row, or one cell, appended to `builder`. Kept though nothing calls
// them: they are the boundary's row and cell conversions, which to_entry
// inlines into its own loops for speed.
[[nodiscard]] Status to_text_row(PyObject* object, store::EntryBuilder& builder, Temporaries& temporaries);
[[nodiscard]] Status to_text_cell(PyObject* object, store::EntryBuilder& builder);

// An integer from 0 to 2^64 - 1, through __index__.
[[nodiscard]] Result<std::uint64_t> to_count(PyObject* object);

}  // namespace lorvex
