// Pair index: for every ordered pair of neighbouring symbol ids, how often it
// occurs in the chains and at which left nodes. All position lists share one
// array; a merge keeps the index current through raise_pair and lower_pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "model/types.hpp"
#include "trainer/symbol_chains.hpp"

namespace varnok {

struct pair_entry {
    // Places where the pair occurs now: nodes holding the left id whose next
    // node holds the right id (overlapping places count separately).
    std::int32_t count = 0;
    // Places added by raise_pair that wait for settle_positions.
    std::int32_t unsettled = 0;
    // The pair's position list, pair_positions[begin, end). It may also hold
    // places where the pair no longer occurs, and a place more than once.
    std::size_t begin = 0;
    std::size_t end = 0;
};

// A place added by raise_pair, with the entry of its pair (entries of the
// hash map keep their address).
struct raised_place {
    pair_key key;
    std::int32_t node;
    pair_entry* entry;
};

struct pair_index {
    // Every pair seen in the run; entries are never removed.
    std::unordered_map<pair_key, pair_entry> pair_table;
    // Left node indices of occurrences; each pair owns one segment.
    std::vector<std::int32_t> pair_positions;
    // Places added by raise_pair that settle_positions has not yet moved
    // into their pairs' segments.
    std::vector<raised_place> raised;
};

// Counts every pair of neighbours in the chains and lists its places, the
// segments back to back, each in ascending node order.
pair_index build_pair_index(const symbol_chains& chains);

// Records that pair key now also occurs at left node x and returns the new
// count. A pair whose count was 0 starts its list afresh. The place joins
// the pair's list at the next settle_positions.
std::int32_t raise_pair(pair_index& index, pair_key key, std::int32_t x);

// Records that one occurrence of pair key was destroyed: the count drops by
// one but not below 0. An absent key stays absent; the list is left alone.
void lower_pair(pair_index& index, pair_key key);

// Appends the places added by raise_pair since the last call to their pairs'
// lists, moving a list to the end of pair_positions first when another
// segment follows it. Returns the keys of the pairs that took places, each
// once, in the order of their first raise.
std::vector<pair_key> settle_positions(pair_index& index);

// The position list of a pair, complete once the raised places are settled.
std::span<const std::int32_t> positions_of(const pair_index& index, const pair_entry& entry);

}  // namespace varnok
