// The encoder's entry point for a caller that holds the tables and the word
// cache it encodes with: the model encodes through it with the tables it
// derives and its one word cache (model_encoder), the batch encoder with
// complete tables and a word cache that its threads share.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string_view>
#include <vector>

#include "model/bpe.hpp"
#include "model/encoder_tables.hpp"
#include "model/types.hpp"
#include "model/shared_word_cache.hpp"
#include "model/word_cache.hpp"

namespace varnok {

// The working memory of encode_text, kept by its caller from one call to the
// next, so that a call allocates nothing once the vectors have grown: one for
// each thread that encodes at a time.
struct encode_space {
    // A node of the list that a run longer than the rescan's is merged in.
    // rank belongs to the pair that starts here (this node and the next); it
    // is no_rank when there is no next node, when the pair has no merge, and
    // when the node was merged away.
    struct node {
        std::int32_t prev;
        std::int32_t next;
        std::uint32_t rank;
        symbol_id id;
    };

    std::vector<symbol_id> ids;        // the ids of a word too long for the rescan
    std::vector<node> nodes;           // its list
    std::vector<std::uint64_t> heap;   // its heap of (rank, position)
    std::vector<symbol_value> values;  // a text merged whole: its symbol values
    shared_word_cache::room room;      // this thread's room in a shared word cache
};

// What BPE::encode keeps between calls: the derived tables, the word cache
// of the words met with them and the working memory.
struct model_encoder {
    explicit model_encoder(const BPE& model) : tables(model) {}

    encoder_tables tables;
    word_cache words;
    encode_space space;
};

// A caller's question whether to stop answered yes: the work was given up.
class interrupted : public std::exception {
public:
    const char* what() const noexcept override { return "interrupted"; }
};

// Appends the ids of text under model (trained: its vocab is not empty) to
// out: the ids and the errors of BPE::encode, without its messages. tables
// are model's and words, a word_cache or a shared_word_cache, holds only
// words merged with them; space is the calling thread's working memory. should_stop, where given, is asked every 16
// batches of 16 words (or every few thousand steps where the text is merged
// whole), so that a long text can be given up: when it answers true,
// interrupted is thrown, and words is left holding only whole words.
template <class Cache>
void encode_text(const BPE& model, encoder_tables& tables, Cache& words, std::string_view text,
                 std::vector<symbol_id>& out, encode_space& space,
                 const std::function<bool()>* should_stop = nullptr);

}  // namespace varnok
