// The per-call guard around every entry point the interpreter calls.
//
// The body gives a Result<OwnedRef>; the guard hands the object over, or
// raises the error value, or turns a trapped native failure into the panic
// exception, and returns NULL for both. Nothing thrown ever crosses into the
// interpreter: the entry points are noexcept and this is their one catch.
#pragma once

#include <new>
#include <type_traits>

#include "boundary/error_value.hpp"
#include "boundary/native_failure.hpp"
#include "boundary/result.hpp"
#include "boundary/temporaries.hpp"

namespace lorvex {

struct NoTemporaries {};

// `KeepsTemporaries`: the body converts arguments whose iterators and items
// must live until the call is over. They are released last, once the result
// or the error is with the interpreter and the body's borrow has been given
// back. Entry points that obtain none skip the bookkeeping.
template <bool KeepsTemporaries = false, class Body>
[[nodiscard]] PyObject* guarded(Body&& body) noexcept {
    failure_tracking::Scope failures;
    [[maybe_unused]] std::conditional_t<KeepsTemporaries, temporaries::Scope, NoTemporaries> temporaries;
    try {
        try {
            Result<py::OwnedRef> result = body();
            if (result) return result->release();
            restore_error(result.take_error());
            return nullptr;
        } catch (const NativeFailure& failure) {
            failures.caught();
            raise_panic_exception(failure.message());
            return nullptr;
        } catch (const std::bad_alloc&) {
            // Native memory ran out (a huge entry or result): the store and
            // the object are unchanged, so this is an ordinary MemoryError.
            PyErr_NoMemory();
            return nullptr;
        }
    } catch (...) {
        fatal_runtime_error("an unexpected C++ exception reached the Python call boundary");
    }
}

// For tp_dealloc, which has no way to report failure: a trapped failure is
// left as the pending panic exception. A failure escaping while that is done
// cannot be reported and ends the process.
template <class Body>
void guarded_dealloc(Body&& body) noexcept {
    failure_tracking::Scope failures;
    try {
        body();
    } catch (const NativeFailure& failure) {
        failures.caught();
        raise_panic_exception(failure.message());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        fatal_runtime_error("an unexpected C++ exception reached the Python call boundary");
    }
}

}  // namespace lorvex
