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
// at most bytes_at_cap bytes (2 MiB of index and 25.3 MiB of records, the
// records reaching that size only if every word has the longest length).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "model/types.hpp"

namespace varnok {

// A record of the word cache in units of 16 bits: one header unit (word
// length, id count), the ids, then the word's bytes, padded to a whole unit.
constexpr std::size_t word_record_units(std::size_t word_bytes, std::size_t ids) {
    return 1 + ids + (word_bytes + 1) / 2;
}

class word_cache {
public:
    static constexpr std::size_t max_word_bytes = 64;
    static constexpr std::size_t max_entries = std::size_t{1} << 17;

private:
    // A word's ids are never more than its bytes.
    static constexpr std::size_t max_record_units = word_record_units(max_word_bytes, max_word_bytes);
    static constexpr std::size_t max_slots = 2 * max_entries;
    static constexpr std::size_t first_slots = 1024;

public:
    static constexpr std::size_t bytes_at_cap =
        max_slots * sizeof(std::uint64_t) + max_entries * max_record_units * sizeof(std::uint16_t);

    static std::uint64_t hash(std::string_view word) noexcept;

    // The ids kept for word, whose hash is hash(word).
    std::optional<std::span<const symbol_id>> find(std::string_view word, std::uint64_t hash) const noexcept;
    // Keeps ids for word (hash as above), which is not kept yet and at most
    // max_word_bytes long. On an exception the cache is unchanged or empty.
    void insert(std::string_view word, std::uint64_t hash, std::span<const symbol_id> ids);

    std::size_t size() const noexcept { return entries_; }
    // Bytes taken by the index and the records.
    std::size_t bytes() const noexcept {
        return slots_.capacity() * sizeof(std::uint64_t) + records_.capacity() * sizeof(std::uint16_t);
    }

private:
    void clear() noexcept;
    void grow_index();

    // Open addressing, linear probing: (upper 32 bits of the hash << 32) |
    // (record offset + 1); 0 is an empty slot. At most half the slots are used.
    std::vector<std::uint64_t> slots_;
    std::vector<std::uint16_t> records_;
    std::size_t entries_ = 0;
};

}  // namespace varnok
