// Objects made on first use and kept for the life of the process: the
// Database type, the panic class, interned names.
//
// Two threads may both find the cell empty and both make an object: making
// one can run Python code (a collection that runs finalizers), which lets
// another thread in under the interpreter lock, and without the lock threads
// simply run side by side. The first object stored is the one every caller
// gets from then on; a losing racer's object is released, never handed out.
#pragma once

#include <atomic>

#include "boundary/python.hpp"

namespace lorvex {

class MadeOnce {
public:
    constexpr MadeOnce() noexcept = default;
    MadeOnce(const MadeOnce&) = delete;
    MadeOnce& operator=(const MadeOnce&) = delete;

    // The kept object (borrowed), made by `make` first if there is none.
    // `make` gives a new reference, or null with the interpreter's exception
    // pending; then nothing is kept and this gives null as well.
    template <class Make>
    [[nodiscard]] PyObject* get(Make&& make) {
        if (PyObject* object = kept()) [[likely]]
            return object;
        return keep(make());
    }

    // The kept object (borrowed), or null while there is none yet.
    [[nodiscard]] PyObject* kept() const noexcept { return cell_.load(std::memory_order_acquire); }

private:
    PyObject* keep(PyObject* made) {
        if (made == nullptr) return nullptr;
        PyObject* first = nullptr;
        if (cell_.compare_exchange_strong(first, made, std::memory_order_acq_rel, std::memory_order_acquire))
            return made;
        Py_DECREF(made);
        return first;
    }

    std::atomic<PyObject*> cell_{nullptr};
};

}  // namespace lorvex
