// The conversions between Python values and the store's: method
// arguments to native values (to_native.cpp), argument binding, and stored
// entries to new lists and ints (to_python.cpp). Why each borrowed pointer
// here is safe: docs/design.md, "Temporaries and finalizers", "The
// collector" and "Borrowed pointers, and why each is safe".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "boundary/errors.hpp"
#include "boundary/plain_table.hpp"
#include "store/entry.hpp"
#include "store/entry_builder.hpp"
#include "store/entry_store.hpp"

// Python values to the store's native values. A value of the wrong kind
// gives an error value, unlabelled: the method adds the argument's name
// (ErrorValue::label_argument_error). Values are read strictly in iteration
// order and a conversion stops at its first failure, so later items are
// never looked at and nothing half-converted reaches the store.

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
// changed: to_entry then converts it and reports what it meets. It is
// insert_plain_table, inline in boundary/plain_table.hpp.
// Without the interpreter lock: a table as it stands at one instant, for
// a table whose reading runs no Python code: an exact list or tuple of rows
// that are exact lists, tuples, str, deques or arrays, or not sequences at
// all. Each list is read under its own lock, as the interpreter's own
// functions read one, waiting for it as they do; the caller holds no
// borrow meanwhile. The result is a new tuple of rows that are tuples or
// str, which converts as the table would have at that instant. Empty for
// any other table, which is read as it goes, under the borrow.
[[nodiscard]] Result<py::OwnedRef> snapshot_plain_table(PyObject* object);


// An integer from 0 to 2^64 - 1, through __index__.
[[nodiscard]] Result<std::uint64_t> to_count(PyObject* object);

// Two of the interpreter's private details that the conversions read, each
// checked when the module is imported (module/interpreter_checks.cpp):
// what one of the interpreter's own sequence iterators iterates (null for
// any other iterator, and for one that has run out), laid out as header,
// position, sequence; and the UTF-8 that a str keeps once made, read in
// place where it is at hand (false where it is not).
[[nodiscard]] PyObject* iterated_sequence(PyObject* iterator);
// The type of an ASCII str's iterator, found by making one: failing only
// for want of memory, with that error. The conversions find it on first use
// and do without it when it cannot be made; the import check first finds it.
[[nodiscard]] Status find_ascii_iterator_type();
[[nodiscard]] bool utf8_at_hand(PyObject* cell, std::string_view& utf8, bool& ascii) noexcept;

}  // namespace lorvex

// Binding a method's fast-call arguments to its parameter names. Checks
// run in a fixed order (surplus positional arguments, then each
// keyword in call order, then missing arguments) and the first failure ends
// binding with a TypeError, so that a call reports one problem, always the
// same one. A call that fails to bind has converted and stored nothing. A
// bind that succeeds allocates nothing: the slots hold borrowed references
// into the caller's vector, which outlives the call.

namespace lorvex {

// Every parameter may be given by position or by keyword, has no default,
// and nothing collects surplus arguments.
struct ArgumentSpec {
    const char* class_name;
    const char* function_name;
    std::span<const char* const> parameter_names;
    std::size_t required_count;
    // One cell per parameter for its name as an interned str, made on first
    // use: keyword names at call sites are interned constants, so most
    // lookups end at a pointer comparison.
    std::span<OnceCell> interned_names;
};

// The general case: keywords, or too few or too many arguments.
[[nodiscard]] Status bind_by_name(const ArgumentSpec& method, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames, std::span<PyObject*> slots);

// Fills `slots` (one per parameter, all null on entry) with borrowed
// references from the call's vector. Allocates nothing unless it fails.
// Every argument given by position, the usual call, is settled inline.
[[nodiscard]] inline Status bind_arguments(const ArgumentSpec& method, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames, std::span<PyObject*> slots) {
    if (kwnames == nullptr && static_cast<std::size_t>(nargs) == method.parameter_names.size()) [[likely]] {
        for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = args[i];
        return {};
    }
    return bind_by_name(method, args, nargs, kwnames, slots);
}

}  // namespace lorvex

// The Python objects that methods return, all new, made from the store's
// values. Making a result cannot fail in an ordinary way: an object that the
// interpreter cannot create is a native failure ("Python API call failed").

namespace lorvex {

// New nested lists of new str, built straight from the stored entries
// while the caller's shared borrow keeps them in place.
[[nodiscard]] py::OwnedRef entries_to_list(store::EntryStore::Entries entries);

// Before 3.10, checks that the collector's switch, which reads pause the
// collector with, is where it is looked for; called when the module is
// imported. It imports nothing, makes nothing and cannot fail.
void find_collector_switches() noexcept;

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
