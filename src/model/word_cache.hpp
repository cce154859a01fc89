// The word cache: the merged ids of words that encode has met, kept from one
// call to the next in the model's derived tables, so that a recurring word
// costs one hash lookup instead of its lookups and merges. A word is a run of
// UTF-8 bytes and its ids are a pure function of those bytes and of the
// model's tables; the cache is dropped with the derived tables whenever a
// table changes, so an entry always holds what merging the word again would
// give.
//
// Each word has a 16-byte slot (its 64-bit hash, its length, its number of
// ids and where its record starts) and a record, which holds its ids and then
// its bytes. A lookup compares hashes and lengths in the slots, so a word
// that is missing reads no record, and only a matching hash has its bytes
// compared. The records lie one after the other in one block, each written
// once, in place; the block doubles when full (a large one by remapping its
// pages, without a copy). The slots grow before a call (make_room) to what
// the call could need, so that no insert in the middle of a call rehashes
// them.
//
// Bounded: words longer than max_word_bytes are not kept, and an insertion
// into a cache holding max_entries words first clears it. At the cap it holds
// at most bytes_at_cap bytes: 4 MiB of slots and at most 24 MiB of records,
// which only words of max_word_bytes bytes and as many ids need (a short word
// of a few ids takes a dozen bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "model/open_addressing.hpp"
#include "model/types.hpp"

namespace varnok {

class word_cache {
public:
    static constexpr std::size_t max_word_bytes = 64;
    static constexpr std::size_t max_entries = std::size_t{1} << 17;

    // A word as the cache looks it up: its bytes and their hash.
    struct key {
        std::string_view word;
        std::uint64_t hash;
    };

    // The key of word, at most max_word_bytes long and not empty; the bytes
    // from word up to readable_end (the end of the text that holds it) may be
    // read. One pass over the word, 8 bytes at a time.
    static key key_of(std::string_view word, const char* readable_end) noexcept;

    word_cache();

    // Grows the slots, if need be, to hold the words of a text of text_bytes
    // bytes beside the ones kept, so that inserting them does not grow the
    // table (a clear at the cap may still come).
    void make_room(std::size_t text_bytes);

    // Asks for the slot where find(k) starts to be loaded.
    void prefetch(const key& k) const noexcept { __builtin_prefetch(&slots_[probe_.home(k.hash)]); }
    // The ids kept for the word of k.
    std::optional<std::span<const symbol_id>> find(const key& k) const noexcept;
    // Keeps ids (at most max_word_bytes of them) for the word of k, which is
    // not kept yet. On an exception the cache is unchanged or empty.
    void insert(const key& k, std::span<const symbol_id> ids);

    std::size_t size() const noexcept { return entries_; }
    // Bytes taken by the slots and the records' block.
    std::size_t bytes() const noexcept { return slots_.size() * sizeof(slot) + records_capacity_; }

private:
    // length 0 marks a free slot (no word kept is empty). record is the byte
    // offset of the word's record: count ids, then length bytes, padded to an
    // even size so that the next record's ids are aligned.
    struct slot {
        std::uint64_t hash;
        std::uint32_t record;
        std::uint8_t length;
        std::uint8_t count;
        std::uint16_t unused;
    };
    static_assert(sizeof(slot) == 16);

    static std::size_t record_bytes(std::size_t length, std::size_t count) noexcept {
        return (2 * count + length + 1) & ~std::size_t{1};
    }
    // Whether the record at record holds the bytes of word after its count ids.
    static bool same_word(const std::uint8_t* record, std::size_t count, std::string_view word) noexcept;
    // The ids of a record.
    static std::span<const symbol_id> ids_of(const std::uint8_t* record, std::size_t count) noexcept {
        return {reinterpret_cast<const symbol_id*>(record), count};
    }
    // Writes a word's record at record.
    static void write_record(std::uint8_t* record, std::string_view word, std::span<const symbol_id> ids) noexcept;

    static constexpr std::size_t max_slots = 2 * max_entries;
    static constexpr std::size_t max_record_bytes = 3 * max_word_bytes;
    static constexpr std::size_t records_at_cap = max_entries * max_record_bytes;
    static constexpr std::size_t first_slots = 1024;

public:
    static constexpr std::size_t bytes_at_cap = max_slots * sizeof(slot) + records_at_cap;

private:
    // The cache that a batch's threads share keeps its words in slots and
    // records of this layout.
    friend class shared_word_cache;

    struct deleter {
        void operator()(void* p) const noexcept { std::free(p); }
    };

    void clear() noexcept;

    // Open addressing, at most half of the slots used.
    std::vector<slot> slots_;
    linear_probe probe_;
    std::unique_ptr<std::uint8_t[], deleter> records_;
    std::size_t records_used_ = 0;
    std::size_t records_capacity_ = 0;
    std::size_t entries_ = 0;
};

}  // namespace varnok
