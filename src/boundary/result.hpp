// Result<T> and Status: what an operation that can fail gives back.
//
// A Result holds exactly one of a value and the ErrorValue that explains why
// there is none; a Status holds nothing on success. Callers test it, and
// pass the error on with take_error(), which is only valid on failure.
// Both are [[nodiscard]], so that no failure is dropped by accident.
#pragma once

#include <optional>
#include <utility>
#include <variant>

#include "boundary/error_value.hpp"

namespace lorvex {

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(ErrorValue error) : state_(std::in_place_index<1>, std::move(error)) {}

    [[nodiscard]] bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    [[nodiscard]] T& value() noexcept { return *std::get_if<0>(&state_); }
    T* operator->() noexcept { return &value(); }
    T& operator*() noexcept { return value(); }
    [[nodiscard]] ErrorValue take_error() noexcept { return std::move(*std::get_if<1>(&state_)); }

private:
    std::variant<T, ErrorValue> state_;
};

class [[nodiscard]] Status {
public:
    Status() noexcept = default;
    Status(ErrorValue error) : error_(std::move(error)) {}
    [[nodiscard]] bool ok() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    [[nodiscard]] ErrorValue take_error() noexcept { return std::move(*error_); }

private:
    std::optional<ErrorValue> error_;
};

}  // namespace lorvex
