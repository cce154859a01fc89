// The tokenizer model: one BPE value holds the target vocabulary size and
// the three tables that training writes and inference reads. The tables are
// read through const accessors and replaced whole through their setters, the
// one way to change them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model/types.hpp"

class BPE {
public:
    using merge_table = varnok::merge_table;
    using token_table = varnok::token_table;

    // Target number of tokens for training; only the trainer reads it.
    std::int32_t vocab_size;

    explicit BPE(std::int32_t vocab_size);

    // Token text (UTF-8) by symbol id.
    const std::vector<std::string>& vocab() const noexcept { return vocab_; }
    // Pair key of each learnt merge to its rank (0 = learnt first).
    const merge_table& merge_rank() const noexcept { return merge_rank_; }
    // Token text to symbol id; the reverse of vocab.
    const token_table& token_to_id() const noexcept { return token_to_id_; }

    void set_vocab(std::vector<std::string> vocab);
    void set_merge_rank(merge_table merge_rank);
    void set_token_to_id(token_table token_to_id);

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

private:
    // Every change of a table goes through here.
    template <class Table>
    void replace(Table& table, Table value) {
        table = std::move(value);
    }

    std::vector<std::string> vocab_;
    merge_table merge_rank_;
    token_table token_to_id_;
};
