// Scoped borrows of a Database's store.
//
// Taking one either succeeds or gives the RuntimeError error value; the
// borrow is given back when the scope ends, on every way out, including a
// native failure unwinding through it.
#pragma once

#include <utility>

#include "module/database.hpp"

namespace lorvex {

template <bool Exclusive>
class Borrow {
public:
    [[nodiscard]] static Result<Borrow> take(DatabaseObject* db) {
        if constexpr (Exclusive) {
            if (db->borrow_flag != 0) return ErrorValue::prepared(ExceptionKind::runtime_error, "Already borrowed");
            db->borrow_flag = -1;
        } else {
            if (db->borrow_flag == -1)
                return ErrorValue::prepared(ExceptionKind::runtime_error, "Already mutably borrowed");
            ++db->borrow_flag;
        }
        return Borrow(db);
    }
    Borrow(Borrow&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Borrow& operator=(Borrow&&) = delete;
    ~Borrow() {
        if (db_ == nullptr) return;
        if constexpr (Exclusive)
            db_->borrow_flag = 0;
        else
            --db_->borrow_flag;
    }

private:
    explicit Borrow(DatabaseObject* db) noexcept : db_(db) {}
    DatabaseObject* db_;
};

using SharedBorrow = Borrow<false>;
using ExclusiveBorrow = Borrow<true>;

}  // namespace lorvex
