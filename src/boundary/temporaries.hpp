// The temporary references of one entry-point call.
//
// Converting an argument obtains references from the interpreter: the
// iterators, and the rows and cells they yield. None of them may be freed
// while the call runs: freeing one can run a finalizer, and a finalizer that
// calls back into the same Database must find it free, not half-way through
// a conversion under the call's borrow. So they are kept here and released
// only after the borrow is given back and the result or the error is with
// the interpreter, in the order they were obtained. What provably runs no
// code when freed (an exact str, and an exact list or tuple that held only
// exact str) may be released at once instead, which keeps peak memory flat.
//
// The guard of a call that keeps temporaries makes one Temporaries and hands
// it to the conversion; a call that Python code makes back into the module
// meanwhile has its own and releases only its own.
#pragma once

#include <utility>
#include <vector>

#include "boundary/ref.hpp"

namespace lorvex {

class Temporaries {
public:
    Temporaries() noexcept = default;
    Temporaries(const Temporaries&) = delete;
    Temporaries& operator=(const Temporaries&) = delete;

    // On the way out of a call that ends normally. A finalizer may end the
    // thread (at interpreter exit) half-way through: what it did not reach
    // is then left behind by the destructor.
    void release() {
        const std::vector<PyObject*> held = std::move(held_);
        for (PyObject* object : held) Py_DECREF(object);
    }

    // Reached without release() only while unwinding: an unexpected
    // exception on its way to a fatal error, or the interpreter ending the
    // thread, when nothing may be released.
    ~Temporaries() {
        if (held_.empty() || !may_release_references()) return;
        for (PyObject* object : held_) Py_DECREF(object);
    }

    // Keeps `reference` until the call is over. May throw std::bad_alloc;
    // the reference is then released at once.
    void keep(py::OwnedRef reference) {
        held_.push_back(reference.get());
        (void)reference.release();
    }

private:
    std::vector<PyObject*> held_;
};

}  // namespace lorvex
