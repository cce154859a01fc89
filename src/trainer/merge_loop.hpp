// Merge loop: repeatedly turns the most frequent pair of neighbouring tokens
// into a new token, rewriting the chains and the pair index in place, then
// writes the learnt vocabulary into the model.
#pragma once

#include <string>
#include <vector>

#include "model/bpe.hpp"
#include "trainer/pair_index.hpp"
#include "trainer/symbol_chains.hpp"

namespace varnok {

// Empties model.merge_rank, then merges until the working vocabulary holds
// model.vocab_size tokens or no pair is left. Each merge takes the pair with
// the largest count, the smallest key among equal counts; its rank goes into
// model.merge_rank and its text onto the working vocabulary, and the
// "BPE Trainer" line is drawn. Returns the grown working vocabulary.
std::vector<std::string> learn_merges(BPE& model, std::vector<std::string> working_vocab, symbol_chains chains,
                                      pair_index index);

// Ends the progress line, replaces the model's vocab with the learnt one and
// rebuilds token_to_id from it; a text at several ids maps to the largest.
void finish_training(BPE& model, std::vector<std::string> working_vocab);

}  // namespace varnok
