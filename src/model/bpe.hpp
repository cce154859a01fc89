// The tokenizer model: one BPE value holds the target vocabulary size and
// the three tables that training writes and inference reads. The tables are
// read through const accessors and replaced whole through their setters, the
// one way to change them. Beside them it keeps what encode derives from them
// in derived_, the one owner of those tables: built at the first encode,
// dropped by every setter, empty in a copy and carried along by a move, so no
// two models ever share them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/types.hpp"

namespace varnok {
struct model_encoder;
}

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
    // emptied and its storage released once its words are counted.
    void train_fromstream(std::vector<varnok::symbol_value>& stream);

    // Text (UTF-8) to token ids. It fills the derived tables and the word
    // cache of the model, so calls on one model must not overlap (the binding
    // holds the interpreter lock throughout).
    std::vector<varnok::symbol_id> encode(std::string_view text) const;
    // Token ids to text: each token's text followed by a space.
    std::string decode(const std::vector<varnok::symbol_id>& ids) const;

private:
    // Owner of the tables that encode derives from the three tables (see
    // encoder_tables.hpp) and of the word cache, built at the first encode
    // after a change. Copying
    // gives an empty one and assigning one drops its tables, so a model never
    // shares them and member-wise assignment of a BPE drops them before any
    // table changes; moving carries them along with the tables they come from.
    class derived {
    public:
        derived() noexcept;
        derived(const derived&) noexcept;
        derived(derived&&) noexcept;
        derived& operator=(const derived&) noexcept;
        derived& operator=(derived&&) noexcept;
        ~derived();

        void drop() noexcept;
        // The tables and word cache of model, built if there are none.
        varnok::model_encoder& of(const BPE& model);

    private:
        std::unique_ptr<varnok::model_encoder> tables_;
    };

    // Every change of a table goes through here; the derived tables are
    // dropped first, so that none can outlive the table they were built from.
    template <class Table>
    void replace(Table& table, Table value) {
        derived_.drop();
        table = std::move(value);
    }

    // Declared before the tables: see derived.
    mutable derived derived_;
    std::vector<std::string> vocab_;
    merge_table merge_rank_;
    token_table token_to_id_;
};
