// Merge loop: repeatedly turns the most frequent pair of neighbouring tokens
// into a new token, rewriting the chains and the pair index in place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "model/types.hpp"
#include "trainer/pair_index.hpp"
#include "trainer/symbol_chains.hpp"
#include "trainer/work_split.hpp"

namespace varnok {

// Merges until the working vocabulary holds vocab_size tokens or no pair is
// left. Each merge takes the pair with the largest count, the smallest key
// among equal counts; its rank goes into merge_rank (which the caller passes
// empty and which holds the merges made so far if an exception ends the
// loop), its text onto the working vocabulary, and the "BPE Trainer" line is
// drawn. Returns the grown working vocabulary. A merge of at least
// split.min_merge_places places is joined in split.parts parts through
// split.run_parts, and in a split run a smaller merge collects its changes
// as one part does, on the calling thread; the merges are the same whatever
// the split. Throws
// varnok::interrupted when split.should_stop answers true.
std::vector<std::string> learn_merges(std::int32_t vocab_size, std::vector<std::string> working_vocab,
                                      symbol_chains chains, pair_index index, merge_table& merge_rank,
                                      const work_split& split = {});

// What the joins of one part of a merge of (a, b) into merged changed
// around their places, collected apart from the pair index so that parts
// can join at once: for each neighbour id on either side, the weight of the
// places where (l, a) became (l, merged) or (b, r) became (merged, r), and
// the places won, in the order of the joins.
class neighbour_changes {
public:
    // ids: more than any symbol id of the run.
    explicit neighbour_changes(std::size_t ids);

    void left(symbol_id l, std::int32_t at, std::uint64_t weight) { add(0, l, at, weight); }
    void right(symbol_id r, std::int32_t at, std::uint64_t weight) { add(1, r, at, weight); }

    // Applies the parts' changes to the index, in part order, as the joins
    // one after the other would have: the same counts, the same places
    // raised in the same order. Leaves the parts empty.
    static void apply(std::span<neighbour_changes> parts, pair_index& index, symbol_id a, symbol_id b,
                      symbol_id merged);

private:
    struct won_place {
        std::int32_t node;
        std::uint32_t side_and_id;  // side << 16 | neighbour id
    };
    void add(std::size_t side, symbol_id neighbour, std::int32_t at, std::uint64_t weight);

    std::array<std::vector<std::uint64_t>, 2> weight_;  // by side and neighbour id
    std::array<std::vector<std::uint32_t>, 2> entry_;   // the pair's entry, while applying
    std::array<std::vector<symbol_id>, 2> touched_;     // neighbours met, in order
    std::vector<won_place> won_;
};

// Where a merge's places (ascending left nodes) are cut into parts: parts + 1
// bounds from 0 to places.size(), each cut between two words, so that no
// two parts touch one word's nodes.
std::vector<std::size_t> cut_places(std::span<const std::int32_t> places, unsigned parts,
                                    const symbol_chains& chains);

// token_to_id for a learnt vocabulary: each text to its id; a text at
// several ids maps to the largest.
token_table index_tokens(const std::vector<std::string>& vocab);

}  // namespace varnok
