// Symbol chains: every distinct word as a doubly linked chain of nodes, all
// nodes in one array, so that a merge joins two neighbours in place. Words
// are laid out by falling count, so the nodes of the words of one count form
// one run and a node's weight is found among a few thousand runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/types.hpp"
#include "trainer/huge_pages.hpp"
#include "trainer/word_table.hpp"
#include "trainer/work_split.hpp"

namespace varnok {

// One symbol of a distinct word. A merge keeps the left node, gives it the
// new id and marks the right node with no_symbol; nodes never move. Packed
// to 10 bytes: the nodes are most of the trainer's memory. Made without a
// value, so that room for them is not zeroed first.
struct [[gnu::packed]] symbol_node {
    symbol_node() noexcept {}  // NOLINT: left unset on purpose
    symbol_node(symbol_id id_, std::int32_t prev_, std::int32_t next_) noexcept : id(id_), prev(prev_), next(next_) {}

    symbol_id id;
    std::int32_t prev;  // previous node of the word, -1 for the first
    std::int32_t next;  // next node of the word, -1 for the last
};
static_assert(sizeof(symbol_node) == 10);

// The nodes from first_node up to the next run's first_node belong to words
// that occur weight times each.
struct weight_run {
    std::int32_t first_node;
    std::uint64_t weight;
};

struct symbol_chains {
    // The words' symbols, word after word, in huge pages: the merges reach
    // them all over the array.
    std::vector<symbol_node, huge_page_allocator<symbol_node>> nodes;
    std::vector<std::int32_t> word_starts;  // first node of every word
    std::vector<weight_run> weights;        // by ascending first_node

    // How often the word holding node occurs.
    std::uint64_t weight_of(std::int32_t node) const { return weights[run_of(node)].weight; }
    // The index of the run that holds node.
    std::size_t run_of(std::int32_t node) const;
};

// Builds the chains of the words, mapping values through symbol_to_id
// (indexed by value), the most frequent words first. With a split, runs of
// whole words are linked in parts; the chains are the same.
symbol_chains build_chains(const word_table& words, const std::vector<symbol_id>& symbol_to_id,
                           const work_split& split = {});

// Where words laid out from word_starts (ascending, nodes in all) are cut
// into parts runs of about equal nodes: parts + 1 word indices from 0 to the
// number of words, a run perhaps empty.
std::vector<std::size_t> cut_words(std::span<const std::int32_t> word_starts, std::size_t nodes, unsigned parts);

}  // namespace varnok
