// Taking the interpreter's pending exception.
//
// Every interpreter call that reports failure is followed by one of these.
// A pending exception is taken as it is, unnormalised, so that raising it
// again hands the caller the very exception and traceback they raised;
// the one exception is the panic exception, which is never handed on as an
// ordinary error: it is printed and resumed as a native failure, so that a
// panic that travelled through Python code still ends the call.
#pragma once

#include <optional>
#include <source_location>

#include "boundary/error_value.hpp"

namespace lorvex {

// Takes the pending exception, or nothing when none is pending. A pending
// panic exception is not handed on: it is printed and resumed as a native
// failure (this does not return then).
[[nodiscard]] std::optional<ErrorValue> take_error();

// Like take_error, for an API call that reported failure: when nothing is
// pending gives SystemError "attempted to fetch exception but none was set".
[[nodiscard]] ErrorValue fetch_error();

// The interpreter could not create an object we need: print its exception
// the standard way and raise "Python API call failed".
[[noreturn]] void api_call_failed(std::source_location where = std::source_location::current());

}  // namespace lorvex
