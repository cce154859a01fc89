// Symbol chains: the symbol stream rewritten as one doubly linked chain of
// nodes per word, all nodes in one array, so that a merge joins two
// neighbours in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "model/types.hpp"

namespace varnok {

// One symbol of the corpus. A merge keeps the left node, gives it the new
// id and marks the right node with no_symbol; nodes never move.
struct symbol_node {
    symbol_id id;
    std::int32_t prev;  // previous node of the word, -1 for the first
    std::int32_t next;  // next node of the word, -1 for the last
};

struct symbol_chains {
    std::vector<symbol_node> nodes;          // one per non-zero stream value, in stream order
    std::vector<std::int32_t> word_starts;   // first node of every word, in stream order
};

// The most nodes that 32-bit node indices can address.
inline constexpr std::size_t max_nodes = std::numeric_limits<std::int32_t>::max();

// Builds the chains from the stream, mapping values through symbol_to_id
// (indexed by value), then empties the stream and releases its storage.
// A word is a maximal run of non-zero values; the last one need not be
// closed by 0. Throws std::length_error, leaving the stream as it was, when
// the stream holds more than node_limit symbols.
symbol_chains build_chains(std::vector<symbol_value>& stream, const std::vector<symbol_id>& symbol_to_id,
                           std::size_t node_limit = max_nodes);

}  // namespace varnok
