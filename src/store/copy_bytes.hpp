// Copying a cell's bytes. Most cells are a few bytes long, where a call to
// memcpy costs more than the copy: up to 16 bytes are moved with two
// overlapping loads and stores of one width, anything longer by memcpy.
// Why it matters: docs/design.md, "Copying cells".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lorvex::store {

namespace detail {
// The first and the last `sizeof(Word)` bytes of [in, in + n), which cover
// every byte when sizeof(Word) <= n <= 2 * sizeof(Word).
template <class Word>
inline void copy_ends(std::uint8_t* out, const std::uint8_t* in, std::size_t n) noexcept {
    Word head;
    Word tail;
    std::memcpy(&head, in, sizeof(Word));
    std::memcpy(&tail, in + n - sizeof(Word), sizeof(Word));
    std::memcpy(out, &head, sizeof(Word));
    std::memcpy(out + n - sizeof(Word), &tail, sizeof(Word));
}
}  // namespace detail

// Copies `n` bytes; the ranges must not overlap. Reads and writes nothing
// outside them, so `out` may be the exact room for `n` bytes.
inline void copy_bytes(void* out, const void* in, std::size_t n) noexcept {
    auto* const to = static_cast<std::uint8_t*>(out);
    const auto* const from = static_cast<const std::uint8_t*>(in);
    if (n > 16) {
        std::memcpy(to, from, n);
    } else if (n >= 8) {
        detail::copy_ends<std::uint64_t>(to, from, n);
    } else if (n >= 4) {
        detail::copy_ends<std::uint32_t>(to, from, n);
    } else if (n != 0) {
        // 1 to 3 bytes: the first, the middle and the last cover them.
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

}  // namespace lorvex::store
