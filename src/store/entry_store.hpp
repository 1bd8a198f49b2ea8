// The entries of one Database, oldest first, back to back in blocks the
// store owns, with a 4-byte offset each; an entry built for the store is
// stored by moving its tail's used mark. The store does no locking: its
// owner serialises access, except that get_len may run beside a change.
// Why: docs/design.md, "Storage" ("Blocks and the tail").
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "store/block.hpp"
#include "store/entry.hpp"
#include "store/offset_index.hpp"

namespace lorvex::store {

// Which stored entries make up one page: page p of length k covers
// positions [p*k, (p+1)*k), wrapping modulo 2^64 on purpose. Overflow is
// never reported as such: callers rely on the wrapped range being served as
// computed, and on the two range failures below being the only ways a page
// request can fail.
struct PageRange {
    std::uint64_t start;
    std::uint64_t end;  // exclusive; start <= end <= count
};

struct RangeFailure {
    enum class Kind {
        start_past_end,     // start > count
        ends_before_start,  // the end wrapped below the start
    };
    Kind kind;
    std::uint64_t start;
    std::uint64_t bound;  // the count, or the wrapped end

    [[nodiscard]] std::string message() const;
};

[[nodiscard]] std::variant<PageRange, RangeFailure> page_range(std::uint64_t page, std::uint64_t row_len,
                                                               std::uint64_t count) noexcept;


// Invariants (assert_valid, in debug builds, after every entry stored): the
// index holds one offset per entry (count() == index_.size()); blocks_ are
// in the order of their entries and their first positions rise, the last
// one holding at least the entry just stored (room made for an entry that
// was then not stored may leave it empty until the next); tail_ is null or
// the last block; every offset fits 32 bits (a block takes a second entry
// only while it is at most max_block); no block uses more than its
// capacity.
class EntryStore {
    struct Placed {
        Block* block;
        std::uint64_t first;  // the position of its first entry
    };

public:
    // The stored entries at positions [start, end), oldest first, as
    // StoredEntry values. Valid while the store is not changed.
    class Entries {
    public:
        class iterator {
        public:
            using value_type = StoredEntry;
            using difference_type = std::ptrdiff_t;
            StoredEntry operator*() const noexcept { return {base_ + store_->index_[at_]}; }
            iterator& operator++() noexcept {
                if (++at_ == next_block_first_) [[unlikely]]
                    enter(block_ + 1);
                return *this;
            }
            bool operator==(const iterator& other) const noexcept { return at_ == other.at_; }

        private:
            friend class Entries;
            iterator(const EntryStore* store, std::uint64_t at) noexcept : store_(store), at_(at) {}
            iterator(const EntryStore* store, std::uint64_t at, std::size_t block) noexcept : store_(store), at_(at) {
                enter(block);
            }
            // Blocks hold consecutive positions and none is empty.
            void enter(std::size_t block) noexcept {
                block_ = block;
                const auto& blocks = store_->blocks_;
                base_ = block < blocks.size() ? blocks[block].block->data() : nullptr;
                next_block_first_ = block + 1 < blocks.size() ? blocks[block + 1].first : UINT64_MAX;
            }
            const EntryStore* store_;
            std::uint64_t at_;
            std::size_t block_ = 0;
            const std::uint8_t* base_ = nullptr;
            std::uint64_t next_block_first_ = UINT64_MAX;
        };

        [[nodiscard]] iterator begin() const noexcept { return {store_, start_, store_->block_of(start_)}; }
        [[nodiscard]] iterator end() const noexcept { return {store_, end_}; }
        [[nodiscard]] std::uint64_t size() const noexcept { return end_ - start_; }

    private:
        friend class EntryStore;
        Entries(const EntryStore* store, std::uint64_t start, std::uint64_t end) noexcept
            : store_(store), start_(start), end_(end) {}
        const EntryStore* store_;
        std::uint64_t start_;
        std::uint64_t end_;
    };

    EntryStore() noexcept = default;
    EntryStore(const EntryStore&) = delete;
    EntryStore& operator=(const EntryStore&) = delete;
    ~EntryStore() { clear_data(); }

    // Appends in amortised constant time. Throws std::bad_alloc and then
    // leaves the store (and `entry`) as they were.
    void insert_data(Entry&& entry);
    // Appends an entry whose packed size the caller measured beforehand
    // (packed_entry.hpp): `write(out)` writes exactly `size` bytes at `out`,
    // in place in the store, and cannot fail. Throws std::bad_alloc before
    // `write` runs, and then leaves the store as it was.
    template <class Write>
    void insert_measured(std::size_t size, Write&& write);
    // Appends an entry of at most `bound` bytes: `write(out)` writes it at
    // `out`, in place in the store, and gives its size, or 0 to store
    // nothing; it cannot fail otherwise. Gives whether it was stored.
    // Throws std::bad_alloc before `write` runs; either way out, the
    // store's entries are as they were (room made for it may stay).
    template <class Write>
    bool insert_bounded(std::size_t bound, Write&& write);
    [[nodiscard]] Entries get_all() const noexcept { return {this, 0, count()}; }
    // The one read that may also run beside a change: it gives the count
    // before the change or after it (the owner may count without taking
    // its shared access, where a count so read serves it).
    [[nodiscard]] std::uint64_t get_len() const noexcept { return count(); }
    void clear_data() noexcept;
    [[nodiscard]] std::variant<Entries, RangeFailure> get_show_data(std::uint64_t page,
                                                                    std::uint64_t row_len) const noexcept;

    // The bytes that stored entries take in the blocks, and the bytes the
    // blocks hold in all; the offset index comes on top.
    struct Footprint {
        std::size_t stored;
        std::size_t reserved;
    };
    [[nodiscard]] Footprint footprint() const noexcept;

private:
    friend class EntryBuilder;
    // The size of a new block, or of a block an entry for this store is
    // built in when it does not fit the tail.
    [[nodiscard]] std::size_t next_block_size() const noexcept {
        return next_block(blocks_.empty() ? 0 : std::min(blocks_.back().block->capacity, max_block));
    }
    void adopt(Entry& entry);
    void copy_in(Entry& entry);
    // Room for `size` more bytes at the end of the tail, or of a new tail;
    // the entry written there is stored by stored_at().
    [[nodiscard]] std::uint8_t* room_for(std::size_t size);
    void stored_at(std::size_t size) noexcept {
        assert(tail_->used <= UINT32_MAX);
        index_.push(static_cast<std::uint32_t>(tail_->used));
        tail_->used += size;
        count_up();
        assert_valid();
    }
    void assert_valid() const noexcept {
#ifndef NDEBUG
        assert(count() == index_.size());
        assert(tail_ == nullptr || (!blocks_.empty() && blocks_.back().block == tail_));
        assert(blocks_.empty() || blocks_.back().first < count());
        if (tail_ != nullptr) tail_->assert_valid();
#endif
    }
    void make_room_for_block();
    void close_tail() noexcept;
    [[nodiscard]] std::size_t block_of(std::uint64_t position) const noexcept;

    std::vector<Placed, Allocator<Placed>> blocks_;  // in the order of their entries
    OffsetIndex index_;
    Block* tail_ = nullptr;  // the last block, while it takes more entries
    [[nodiscard]] std::uint64_t count() const noexcept { return count_.load(std::memory_order_relaxed); }
    // Only the one changing the store writes the count, so a load and a
    // store: the instructions of a plain integer.
    void count_up() noexcept { count_.store(count() + 1, std::memory_order_relaxed); }

    std::atomic<std::uint64_t> count_{0};
};

// Inline in its caller, whose quick path it is (the plain-table insert).
template <class Write>
[[gnu::always_inline]] inline void EntryStore::insert_measured(std::size_t size, Write&& write) {
    static_assert(std::is_nothrow_invocable_v<Write&, std::uint8_t*>, "nothing may fail once room is made");
    // Most entries fit the tail and the index's room: checked here, so
    // that storing one is no call.
    Block* const tail = tail_;
    if (tail != nullptr && tail->free() >= size && index_.has_room()) [[likely]] {
        write(tail->data() + tail->used);
        assert(tail->used <= UINT32_MAX);
        index_.push(static_cast<std::uint32_t>(tail->used));
        tail->used += size;
        count_up();
        assert_valid();
        return;
    }
    write(room_for(size));
    stored_at(size);
}

template <class Write>
bool EntryStore::insert_bounded(std::size_t bound, Write&& write) {
    static_assert(std::is_nothrow_invocable_r_v<std::size_t, Write&, std::uint8_t*>,
                  "nothing may fail once room is made");
    const std::size_t size = write(room_for(bound));
    assert(size <= bound);
    if (size == 0) return false;
    stored_at(size);
    return true;
}

}  // namespace lorvex::store
