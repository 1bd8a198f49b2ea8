// Packs one entry while its cells arrive, copying each cell's bytes once.
//
// Row and cell counts precede what they count but are only known at the end
// of a row (or of the entry), so the builder reserves room for each count
// from the caller's length hint and fills it in afterwards, padding the
// varint when the real count is smaller. Only a count that outgrows its
// reserved room (a hint that was too low) costs a move of what follows it.
// Hints never decide contents, and a huge hint reserves nothing huge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "store/entry.hpp"

namespace lorvex::store {

class EntryBuilder {
public:
    // `row_hint`: how many rows the caller expects, 0 when unknown.
    explicit EntryBuilder(std::uint64_t row_hint = 0) noexcept : row_hint_(row_hint) {}
    EntryBuilder(const EntryBuilder&) = delete;
    EntryBuilder& operator=(const EntryBuilder&) = delete;
    ~EntryBuilder();

    // Every function below may throw std::bad_alloc; the builder then still
    // owns what it had and releases it when destroyed.
    void begin_row(std::uint64_t cell_hint = 0);
    void add_cell(std::string_view utf8, bool ascii);
    void end_row();
    [[nodiscard]] Entry finish();

private:
    void ensure_room(std::size_t more);
    std::size_t reserve_count(std::uint64_t hint);
    void fill_count(std::size_t at, std::uint64_t count);

    std::uint8_t* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::uint64_t row_hint_;
    std::uint64_t rows_ = 0;
    std::uint64_t cells_ = 0;  // in the current row
    std::size_t row_at_ = 0;   // offset of the current row's count
};

}  // namespace lorvex::store
