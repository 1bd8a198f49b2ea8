// Binding a method's fast-call arguments to its parameter names.
//
// Checks run in a fixed order (surplus positional arguments, then each
// keyword in call order, then missing arguments) and the first failure ends
// binding with a TypeError, so that a call reports one problem, always the
// same one. A call that fails to bind has converted and stored nothing. A
// bind that succeeds allocates nothing: the slots hold borrowed references
// into the caller's vector, which outlives the call.
#pragma once

#include <cstddef>
#include <span>

#include "boundary/made_once.hpp"
#include "boundary/result.hpp"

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
    std::span<MadeOnce> interned_names;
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
