// Binding fast-call arguments to parameter names, and naming the argument
// whose conversion failed.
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

// A TypeError (exactly) from converting argument `name` becomes
// "argument '<name>': <its text>", keeping its cause; other errors pass.
[[nodiscard]] ErrorValue label_argument_error(const char* name, ErrorValue error);

}  // namespace lorvex
