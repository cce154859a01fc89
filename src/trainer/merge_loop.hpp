// Merge loop: repeatedly turns the most frequent pair of neighbouring tokens
// into a new token, rewriting the chains and the pair index in place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/types.hpp"
#include "trainer/pair_index.hpp"
#include "trainer/symbol_chains.hpp"

namespace varnok {

// Merges until the working vocabulary holds vocab_size tokens or no pair is
// left. Each merge takes the pair with the largest count, the smallest key
// among equal counts; its rank goes into merge_rank (which the caller passes
// empty and which holds the merges made so far if an exception ends the
// loop), its text onto the working vocabulary, and the "BPE Trainer" line is
// drawn. Returns the grown working vocabulary.
std::vector<std::string> learn_merges(std::int32_t vocab_size, std::vector<std::string> working_vocab,
                                      symbol_chains chains, pair_index index, merge_table& merge_rank);

// token_to_id for a learnt vocabulary: each text to its id; a text at
// several ids maps to the largest.
token_table index_tokens(const std::vector<std::string>& vocab);

}  // namespace varnok
