// The per-call guard around every entry point the interpreter calls: the
// one catch, which hands the result over or raises the error, turns a
// trapped native failure into the panic exception, lets the forced unwind of
// a thread ended at exit pass, and releases the call's temporaries last.
// Why: docs/design.md, "Failures" and "Interpreter exit".
#pragma once

#include <cxxabi.h>

#include <new>
#include <type_traits>

#include "boundary/errors.hpp"
#include "boundary/panic.hpp"

// The body gives a Result<OwnedRef>; the guard returns its object, or NULL
// with the error or the panic exception raised. abi::__forced_unwind is
// rethrown: swallowed, it would abort the process.

namespace lorvex {

namespace guard_detail {
template <class Body>
PyObject* run(Body& body, failure_tracking::Scope& failures) {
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
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        fatal_runtime_error("an unexpected C++ exception reached the Python call boundary");
    }
}
}  // namespace guard_detail

// Runs `body(thread, temporaries)`. The call's temporaries are released
// last, once the result or the error is with the interpreter and the body's
// borrow has been given back.
template <class Body>
[[nodiscard]] PyObject* guarded(Body&& body) {
    ThreadState& thread = ThreadState::current();
    note_attached(thread);
    failure_tracking::Scope failures(thread);
    Temporaries temporaries(thread);
    auto call = [&] { return body(thread, temporaries); };
    PyObject* result = guard_detail::run(call, failures);
    temporaries.release();
    return result;
}

// For tp_dealloc, which has no way to report failure: a trapped failure is
// left as the pending panic exception, and anything else that reaches here
// ends the process. No dealloc body fails today; the guard stays so that
// none can ever unwind into the interpreter.
template <class Body>
void guarded_dealloc(Body&& body) {
    failure_tracking::Scope failures(ThreadState::current());
    try {
        body();
    } catch (const NativeFailure& failure) {
        failures.caught();
        raise_panic_exception(failure.message());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        fatal_runtime_error("an unexpected C++ exception reached the Python call boundary");
    }
}

}  // namespace lorvex
