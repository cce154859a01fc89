// The word cache that the threads of a batch share: they look words up and
// keep the words they merge in one table at once, so that a word is merged
// by one thread and then known to all. Its keys, slots and records are
// word_cache's (the model's own cache, whose code stays apart so that its
// lookups keep their speed).
//
// A thread takes room for its words a block at a time (a room: a number of
// words and a run of record bytes), with one atomic add to a single counter,
// 1 word first and twice as many at each new block up to 64: so the counter
// is written once every 64 words, and a thread's records lie together, not on
// the cache lines that another thread writes. Then it writes the record,
// claims a free slot by setting its length to `busy` with a compare-and-swap,
// writes the rest, then publishes the length: a reader that sees a word's
// length sees its slot and its record. A slot being written is passed over,
// like a slot of another word: at worst a thread merges the word too, and
// keeps a second, equal copy. Words are never taken out while threads use the
// table: once the words claimed reach max_entries (or the record bytes their
// block), it keeps no more, and its owner clears it between batches (clear,
// with no thread using it). The words of a room that are not used are
// counted all the same: those left when its thread's working memory goes at
// the end of a batch (at most 63 a thread), and those left when a record
// does not fit the rest of the room's bytes and a new room is taken.
//
// Its slots and records are allocated at their full size, 4 MiB and 24 MiB,
// and zeroed pages are taken only as they are touched.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

#include "model/open_addressing.hpp"
#include "model/types.hpp"
#include "model/word_cache.hpp"

namespace varnok {

class shared_word_cache {
public:
    static constexpr std::size_t max_word_bytes = word_cache::max_word_bytes;
    static constexpr std::size_t max_entries = word_cache::max_entries;

    using key = word_cache::key;
    static key key_of(std::string_view word, const char* readable_end) noexcept {
        return word_cache::key_of(word, readable_end);
    }

    shared_word_cache();

    // Its slots are allocated at their full size: nothing to do.
    void make_room(std::size_t) noexcept {}

    void prefetch(const key& k) const noexcept { __builtin_prefetch(&slots_[probe_.home(k.hash)]); }
    // A thread's room for words: what it claimed and has not used yet, in
    // the cache and the fill (between clears) it claimed it from.
    struct room {
        const shared_word_cache* cache = nullptr;
        std::uint64_t fill = 0;
        std::uint32_t words = 0;
        std::uint32_t record = 0;
        std::uint32_t record_end = 0;
        std::uint32_t block = 1;  // words the next claim asks for
    };

    // The ids kept for the word of k.
    std::optional<std::span<const symbol_id>> find(const key& k) const noexcept;
    // Keeps ids (at most max_word_bytes of them) for the word of k, in the
    // calling thread's room (one that is only the thread's), unless the cache
    // is full.
    void insert(const key& k, std::span<const symbol_id> ids, room& mine) noexcept;
    // The same, in a room of its own.
    void insert(const key& k, std::span<const symbol_id> ids) noexcept {
        room one;
        insert(k, ids, one);
    }

    // The words kept, or claimed.
    std::size_t size() const noexcept { return std::min(entries_of(used_.load(std::memory_order_relaxed)), max_entries); }
    // Whether it keeps no more words.
    bool full() const noexcept { return entries_of(used_.load(std::memory_order_relaxed)) >= max_entries; }
    // Empties it; no thread may use it meanwhile.
    void clear();

private:
    using slot = word_cache::slot;
    static constexpr std::uint8_t busy = 0xFF;  // the length of a slot being written
    static_assert(max_word_bytes < busy);
    static constexpr std::size_t slots = word_cache::max_slots;

    // used_ holds the words claimed (up to 64 a thread more than
    // max_entries when full) above entries_shift, and the record bytes
    // claimed below it: one add takes both. The record bytes stay below
    // 2^40, as rooms are claimed only while the cache is not full.
    static constexpr int entries_shift = 40;
    // A block's record bytes for each of its words; a word whose record is
    // larger claims a block of its own size.
    static constexpr std::size_t block_bytes_a_word = 48;
    static constexpr std::uint32_t largest_block = 64;

    // Claims a new room for a word whose record takes size bytes; false
    // when the cache is full.
    bool claim(room& mine, std::size_t size) noexcept;
    static std::size_t entries_of(std::uint64_t used) noexcept { return static_cast<std::size_t>(used >> entries_shift); }

    struct deleter {
        void operator()(void* p) const noexcept { std::free(p); }
    };
    // The slots lie in a mapping of their own: see mapped_slots.
    static constexpr std::size_t slots_bytes = slots * sizeof(slot);
    struct unmap {
        void operator()(slot* p) const noexcept;
    };
    static slot* mapped_slots();

    std::unique_ptr<slot[], unmap> slots_;
    linear_probe probe_{slots};
    std::unique_ptr<std::uint8_t[], deleter> records_;
    std::atomic<std::uint64_t> used_{0};
    // Raised by every clear, so that no room outlives the fill it was
    // claimed from.
    std::uint64_t fill_ = 0;
};

}  // namespace varnok
