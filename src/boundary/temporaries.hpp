// The temporary references of one entry-point call.
//
// Converting an argument obtains new references from the interpreter: the
// iterators, and the rows and cells they yield. They are not dropped as
// soon as they are converted but kept until the call is over, and released
// after the borrow flag is given back and the result or error is handed to
// the interpreter, in the order they were taken. Dropping one can run a
// finalizer, and a finalizer that calls back into the same Database must
// find it free, not half-way through a conversion. (A reference whose
// release can run no code, such as an exact str, may go at once.)
//
// Each entry point's guard opens a Scope; a call that Python code makes
// back into the module while an outer call runs opens its own and releases
// only its own references.
#pragma once

#include <utility>
#include <vector>

#include "boundary/ref.hpp"

namespace lorvex::temporaries {

class Scope {
public:
    Scope() noexcept : outer_(current()) { current() = &held_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() {
        // Closed before releasing: finalizers that call into the module
        // open scopes of their own and must not add to this one.
        current() = outer_;
        for (PyObject* object : held_) Py_DECREF(object);
    }

    // Keeps `reference` until the innermost open call is over. Allocates
    // only when the call keeps something; may throw std::bad_alloc, and then
    // releases `reference` at once.
    static void keep(py::OwnedRef reference) {
        if (std::vector<PyObject*>* held = current()) {
            held->push_back(reference.get());
            (void)reference.release();
        }
    }

private:
    static std::vector<PyObject*>*& current() noexcept {
        static thread_local std::vector<PyObject*>* open = nullptr;
        return open;
    }

    std::vector<PyObject*>* outer_;
    std::vector<PyObject*> held_;
};

// Keeps `reference` until the call is over. Only for code that runs inside
// an entry point's guard (outside one, it is released at once).
inline void keep(py::OwnedRef reference) { Scope::keep(std::move(reference)); }

}  // namespace lorvex::temporaries
