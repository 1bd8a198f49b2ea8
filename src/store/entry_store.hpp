// The entries of one Database, oldest first.
//
// Memory. Entries live back to back in large blocks that the store owns
// (block.hpp), instead of one allocation each: a one-cell entry costs its
// text, three bytes of counts and heads, and four bytes of offset in the
// index (offset_index.hpp), where an allocation of its own would cost 30.
// Blocks grow geometrically from 256 bytes to 4 MiB, so a small store stays
// small and a large one pays for a new block once per 4 MiB; an entry that
// does not fit a block gets a block of its own size. When a block stops
// taking entries, the part of it that it will not use is given back. Stored
// entries never move within a block and appending never copies them, so
// the cost per cell stays flat up to 10^8 cells and beyond, and a >4 GiB
// cell or entry is just a big block of its own. clear_data gives every
// block and index page back.
//
// Copying once. The store lends the free tail of its last block to the
// thread that inserted into it (a lease, held at most once at a time), and
// the thread's next EntryBuilder writes its entry straight there; when that
// entry is then inserted here, storing it only moves the block's used mark
// and lends the rest of the tail again. An entry built elsewhere (the tail
// of another store, or no lease at all) is copied into the tail, or, when
// it is in a block of its own that does not fit there, that block is taken
// over whole and becomes the tail. While a lease is out the store never
// writes into that tail itself: an entry that arrives from elsewhere then
// starts a new block. A lease can outlive its store's interest in it (the
// store cleared or destroyed, or another store took the thread's entries
// since): the block is released by whoever lets go of it last, at the
// latest when the thread next inserts anywhere or ends; clear_data and the
// destructor let go at once of the calling thread's lease on their blocks.
//
// Failure. insert_data makes every allocation it needs (index room, block
// list room, a new block) before it changes anything, so a std::bad_alloc
// leaves the store and the entry as they were.
//
// Access. The store does no locking: its owner serialises access (exclusive
// for insert_data and clear_data, shared for the rest). Reads hand out views
// of the stored entries; the caller copies what it returns while its shared
// access is held, so nothing returned ever shares memory with the store.
// The lease needs no lock: only its holder writes the leased tail, and the
// block's holder count is atomic.
#pragma once

#include <cstdint>
#include <iterator>
#include <variant>
#include <vector>

#include "store/allocation.hpp"
#include "store/block.hpp"
#include "store/entry.hpp"
#include "store/offset_index.hpp"
#include "store/paging.hpp"

namespace lorvex::store {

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
    [[nodiscard]] Entries get_all() const noexcept { return {this, 0, count_}; }
    [[nodiscard]] std::uint64_t get_len() const noexcept { return count_; }
    void clear_data() noexcept;
    [[nodiscard]] std::variant<Entries, RangeFailure> get_show_data(std::uint64_t page,
                                                                    std::uint64_t row_len) const noexcept;

private:
    void adopt(Entry& entry);
    void copy_in(Entry& entry);
    void make_room_for_block();
    void close_tail() noexcept;
    void lend_tail() noexcept;
    void take_back_tail() noexcept;
    [[nodiscard]] std::size_t block_of(std::uint64_t position) const noexcept;

    std::vector<Placed, Allocator<Placed>> blocks_;  // in the order of their entries
    OffsetIndex index_;
    Block* tail_ = nullptr;  // the last block, while it takes more entries
    std::uint64_t count_ = 0;
};

}  // namespace lorvex::store
