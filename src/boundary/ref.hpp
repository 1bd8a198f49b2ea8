// Owned references to interpreter objects.
//
// An OwnedRef holds one strong reference and gives it up exactly once: when
// it is destroyed, or when release() hands it to someone else by name. It
// never converts to PyObject* implicitly, so every transfer of ownership is
// visible at the call site. Error paths therefore never need a Py_DECREF.
// On a thread that the interpreter is ending at exit, the reference is left
// behind instead (see interpreter_exit.hpp).
#pragma once

#include <utility>

#include "boundary/interpreter_exit.hpp"

namespace lorvex::py {

class OwnedRef {
public:
    OwnedRef() noexcept = default;
    OwnedRef(OwnedRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    OwnedRef& operator=(OwnedRef&& other) noexcept {
        OwnedRef(std::move(other)).swap(*this);
        return *this;
    }
    OwnedRef(const OwnedRef&) = delete;
    OwnedRef& operator=(const OwnedRef&) = delete;
    ~OwnedRef() {
        if (object_ != nullptr) release_reference(object_);
    }

    // Takes over a reference the caller already owns (a "new reference" from
    // the API). A null pointer gives an empty OwnedRef.
    [[nodiscard]] static OwnedRef steal(PyObject* object) noexcept { return OwnedRef(object); }
    // Takes a reference of its own to an object borrowed from elsewhere.
    [[nodiscard]] static OwnedRef share(PyObject* object) noexcept {
        Py_XINCREF(object);
        return OwnedRef(object);
    }

    [[nodiscard]] PyObject* get() const noexcept { return object_; }
    // Hands the reference to the caller, who now owns it.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    void swap(OwnedRef& other) noexcept { std::swap(object_, other.object_); }

private:
    explicit OwnedRef(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

}  // namespace lorvex::py
