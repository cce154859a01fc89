// The encoder's entry point for a caller that holds the tables and the word
// cache it encodes with: the model encodes through it with the tables it
// derives and its one word cache (model_encoder), the batch encoder with
// complete tables and a word cache that its threads share.
#pragma once

#include <exception>
#include <functional>
#include <string_view>
#include <vector>

#include "model/bpe.hpp"
#include "model/encoder_tables.hpp"
#include "model/types.hpp"
#include "model/word_cache.hpp"

namespace varnok {

// What BPE::encode keeps between calls: the derived tables and the word cache
// of the words met with them.
struct model_encoder {
    explicit model_encoder(const BPE& model) : tables(model) {}

    encoder_tables tables;
    word_cache words;
};

// A caller's question whether to stop answered yes: the work was given up.
class interrupted : public std::exception {
public:
    const char* what() const noexcept override { return "interrupted"; }
};

// Appends the ids of text under model (trained: its vocab is not empty) to
// out: the ids and the errors of BPE::encode, without its messages. tables
// are model's and words, a word_cache or a shared_word_cache, holds only
// words merged with them. should_stop, where given, is asked every 16
// batches of 16 words (or every few thousand steps where the text is merged
// whole), so that a long text can be given up: when it answers true,
// interrupted is thrown, and words is left holding only whole words.
template <class Cache>
void encode_text(const BPE& model, encoder_tables& tables, Cache& words, std::string_view text,
                 std::vector<symbol_id>& out, const std::function<bool()>* should_stop = nullptr);

}  // namespace varnok
