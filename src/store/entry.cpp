#include "store/entry.hpp"

#include "store/allocation.hpp"
#include "store/varint.hpp"

namespace lorvex::store {

Entry& Entry::operator=(Entry&& other) noexcept {
    if (this != &other) {
        release(bytes_);
        bytes_ = other.bytes_;
        other.bytes_ = nullptr;
    }
    return *this;
}

Entry::~Entry() { release(bytes_); }

std::uint64_t Entry::row_count() const noexcept {
    if (bytes_ == nullptr) return 0;
    const std::uint8_t* at = bytes_;
    return varint::read(at);
}

EntryReader::EntryReader(const Entry& entry) noexcept : at_(entry.bytes_) {
    if (at_ != nullptr) rows_ = varint::read(at_);
}

}  // namespace lorvex::store
