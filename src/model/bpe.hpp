// The tokenizer model: one BPE value holds the target vocabulary size and
// the three tables that training writes and inference reads.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/types.hpp"

class BPE {
public:
    // Target number of tokens for training; only the trainer reads it.
    std::int32_t vocab_size;
    // Token text (UTF-8) by symbol id.
    std::vector<std::string> vocab;
    // Pair key of each learnt merge to its rank (0 = learnt first).
    std::unordered_map<std::uint32_t, std::uint32_t> merge_rank;
    // Token text to symbol id; the reverse of vocab.
    std::unordered_map<std::string, std::uint32_t> token_to_id;

    explicit BPE(std::int32_t vocab_size);

    // Reads a UTF-8 corpus file and trains the model on it. buffer_size is
    // accepted for compatibility and has no effect.
    void train_fromfile(const std::string& filepath, std::uint64_t buffer_size);
    // Trains the model on a symbol stream (0 separates words); the stream is
    // emptied and its storage released once the word chains are built.
    void train_fromstream(std::vector<varnok::symbol_value>& stream);

    // Text (UTF-8) to token ids.
    std::vector<varnok::symbol_id> encode(const std::string& text) const;
    // Token ids to text: each token's text followed by a space.
    std::string decode(const std::vector<varnok::symbol_id>& ids) const;
};
