// Pair index: for every ordered pair of neighbouring symbol ids, how often it
// occurs in the corpus (each place in a distinct word weighing the word's
// count) and at which left nodes. All position lists share one array; a merge
// keeps the index current through raise_pair and lower_pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "model/open_addressing.hpp"
#include "model/types.hpp"
#include "trainer/symbol_chains.hpp"
#include "trainer/work_split.hpp"

namespace varnok {

struct pair_entry {
    // Occurrences of the pair in the corpus now: the weights of the places
    // where it occurs, a place being a node holding the left id whose next
    // node holds the right id (overlapping places count separately).
    std::uint64_t count = 0;
    // The pair's position list, pair_positions[begin, end). It may also hold
    // places where the pair no longer occurs, and a place more than once.
    std::size_t begin = 0;
    std::size_t end = 0;
    // Places added by raise_pair that wait for settle_positions.
    std::uint32_t unsettled = 0;
    pair_key key = 0;
};

// The pairs of the run by key: entries in blocks of fixed size (growth never
// copies them, and an entry's place is two loads away), found through an
// open-addressing index that holds each key beside its entry's position, so
// that a failed lookup touches one slot. An entry's position is fixed until
// drop_absent_pairs.
class pair_map {
public:
    pair_map();

    std::size_t size() const noexcept { return size_; }
    // The entry of key, or nullptr when absent.
    pair_entry* find(pair_key key) noexcept;
    const pair_entry* find(pair_key key) const noexcept { return const_cast<pair_map*>(this)->find(key); }
    // The position of key's entry, created zeroed when absent.
    std::uint32_t find_or_add(pair_key key);
    pair_entry& at(std::size_t position) noexcept { return blocks_[position >> block_bits][position & block_mask]; }
    const pair_entry& at(std::size_t position) const noexcept {
        return blocks_[position >> block_bits][position & block_mask];
    }

    // Calls f(entry) for every entry, in position order.
    template <class F>
    void for_each(F&& f) {
        for (std::size_t position = 0; position < size_; ++position) f(at(position));
    }
    template <class F>
    void for_each(F&& f) const {
        for (std::size_t position = 0; position < size_; ++position) f(at(position));
    }

    // Removes the entries whose count is 0: they behave as absent ones do.
    void drop_absent_pairs();

private:
    static constexpr int block_bits = 12;
    static constexpr std::size_t block_mask = (std::size_t{1} << block_bits) - 1;

    // The slot holding key, or the free slot where the walk for it ends.
    std::size_t seek(pair_key key) const noexcept {
        return probe_.seek(multiplicative_hash(key),
                           [&](std::size_t i) { return slots_[i] == 0 || static_cast<pair_key>(slots_[i] >> 32) == key; });
    }
    void place(pair_key key, std::uint32_t position) noexcept;
    void reindex(std::size_t slot_count);

    std::vector<std::unique_ptr<pair_entry[]>> blocks_;
    std::size_t size_ = 0;
    // 0 for an empty slot, else (key << 32) | (entry position + 1).
    std::vector<std::uint64_t> slots_;
    linear_probe probe_;
};

// A place added by raise_pair, with the position of its pair's entry.
struct raised_place {
    std::int32_t node;
    std::uint32_t entry;
};

struct pair_index {
    pair_map pairs;
    // Left node indices of occurrences; each pair owns one segment.
    std::vector<std::int32_t> pair_positions;
    // Places added by raise_pair that settle_positions has not yet moved
    // into their pairs' segments.
    std::vector<raised_place> raised;
};

// Counts every pair of neighbours in the chains, weighted by the words'
// counts, and lists its places, the segments back to back, each in ascending
// node order. With a split, runs of whole words are counted and listed in
// parts; the index is the same, entry for entry.
pair_index build_pair_index(const symbol_chains& chains, const work_split& split = {});

// Records that pair key now also occurs at left node x, whose word occurs
// weight times, and returns the new count. A pair whose count was 0 starts
// its list afresh. The place joins the pair's list at the next
// settle_positions.
std::uint64_t raise_pair(pair_index& index, pair_key key, std::int32_t x, std::uint64_t weight);

// Records that one place of pair key, in a word that occurs weight times,
// was destroyed: the count drops by weight but not below 0. An absent key
// stays absent; the list is left alone.
void lower_pair(pair_index& index, pair_key key, std::uint64_t weight);

// Appends the places added by raise_pair since the last call to their pairs'
// lists, moving a list to the end of pair_positions first when another
// segment follows it. Returns the keys of the pairs that took places, each
// once, in the order of their first raise. Between a raise and its settle
// nothing may move entries or shrink pair_positions (asserted).
std::vector<pair_key> settle_positions(pair_index& index);

// Drops the pairs whose count is 0 with their lists and closes the gaps
// that abandoned and moved lists left in pair_positions. Only between
// settle_positions and the next raise_pair (asserted).
void compact_pair_index(pair_index& index);

// The position list of a pair, complete once the raised places are settled.
std::span<const std::int32_t> positions_of(const pair_index& index, const pair_entry& entry);

}  // namespace varnok
