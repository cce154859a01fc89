// The word cache: the merged ids of words that encode has met, kept from one
// call to the next in the model's derived tables, so that a recurring word
// costs one hash lookup instead of its lookups and merges. A word is a run of
// UTF-8 bytes and its ids are a pure function of those bytes and of the
// model's tables; the cache is dropped with the derived tables whenever a
// table changes, so an entry always holds what merging the word again would
// give.
//
// Bounded: words longer than max_word_bytes are not kept, and an insertion
// into a cache holding max_entries words first clears it. At the cap it holds
// at most bytes_at_cap bytes: 8 MiB of slots and at most 21 MiB of records,
// which only words of more than 24 bytes or more than 3 ids need.
#pragma once

#include <cstddef>
#include <cstdint>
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

    // A word as the cache looks it up: its bytes, the first 24 of them as
    // three numbers padded with zero bytes, and its hash.
    struct key {
        std::string_view word;
        std::uint64_t head[3];
        std::uint64_t hash;
    };

    // The key of word, at most max_word_bytes long; the bytes from word up
    // to readable_end (the end of the text that holds it) may be read.
    static key key_of(std::string_view word, const char* readable_end) noexcept;

    word_cache();

    // Asks for the slot where find(k) starts to be loaded.
    void prefetch(const key& k) const noexcept { __builtin_prefetch(&slots_[probe_.home(k.hash)]); }
    // The ids kept for the word of k.
    std::optional<std::span<const symbol_id>> find(const key& k) const noexcept;
    // Keeps ids for the word of k, which is not kept yet. On an exception the
    // cache is unchanged or empty.
    void insert(const key& k, std::span<const symbol_id> ids);

    std::size_t size() const noexcept { return entries_; }
    // Bytes taken by the slots and the records.
    std::size_t bytes() const noexcept {
        return slots_.capacity() * sizeof(slot) + records_.capacity() * sizeof(std::uint16_t);
    }

private:
    static constexpr std::size_t head_bytes = sizeof(key::head);
    static constexpr std::size_t inline_ids = 3;

    // A word of at most head_bytes bytes and inline_ids ids lies in its slot
    // alone. Any other word keeps its ids and its bytes past the head in a
    // record, whose offset (in 16-bit units) stands in place of the ids.
    // length 0 marks an empty slot.
    struct slot {
        std::uint8_t length;
        std::uint8_t count;
        std::uint16_t ids[inline_ids];
        std::uint64_t head[3];
    };
    static_assert(sizeof(slot) == 32);

    static bool in_slot(std::size_t length, std::size_t count) {
        return length <= head_bytes && count <= inline_ids;
    }
    static std::size_t record_units(std::size_t length, std::size_t count) {
        return count + (length > head_bytes ? (length - head_bytes + 1) / 2 : 0);
    }
    static std::uint32_t record_of(const slot& s) noexcept;
    // The hash of the word that a used slot holds.
    std::uint64_t hash_of(const slot& s) const noexcept;

    static constexpr std::size_t max_slots = 2 * max_entries;
    static constexpr std::size_t max_record_units = max_word_bytes + (max_word_bytes - head_bytes + 1) / 2;
    static constexpr std::size_t first_slots = 1024;

public:
    static constexpr std::size_t bytes_at_cap =
        max_slots * sizeof(slot) + max_entries * max_record_units * sizeof(std::uint16_t);

private:
    // The cache that a batch's threads share keeps its words in slots and
    // records of this layout.
    friend class shared_word_cache;

    void clear() noexcept;

    // Open addressing, at most half of the slots used.
    std::vector<slot> slots_;
    linear_probe probe_;
    std::vector<std::uint16_t> records_;
    std::size_t entries_ = 0;
};

}  // namespace varnok
