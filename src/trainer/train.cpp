// Training: the one place where a run writes the model. A corpus becomes its
// table of distinct words (read from a file in one streaming pass, or counted
// from a symbol stream); the stages then take the table through the
// alphabet, the chains, the pair index and the merge loop, and the result is
// written into the model. A run refused or failing before the merges leaves
// the model as it was.
#include <cstdio>
#include <fstream>
#include <utility>

#include "model/bpe.hpp"
#include "trainer/alphabet.hpp"
#include "trainer/corpus_loader.hpp"
#include "trainer/merge_loop.hpp"
#include "trainer/pair_index.hpp"
#include "trainer/symbol_chains.hpp"
#include "trainer/word_table.hpp"

namespace {

using namespace varnok;

// Ends the progress line, then replaces the model's three tables with the
// run's: merge_rank, the learnt vocab and its index.
void finish_training(BPE& model, std::vector<std::string> vocab, merge_table merge_rank) {
    std::fputc('\n', stdout);
    std::fflush(stdout);
    token_table token_to_id = index_tokens(vocab);
    model.set_merge_rank(std::move(merge_rank));
    model.set_vocab(std::move(vocab));
    model.set_token_to_id(std::move(token_to_id));
}

// The run after the corpus is read. Checks the limits against the alphabet
// and spells it before anything else, so that a refusal or a surrogate
// leaves the model untouched.
void train_words(BPE& model, word_table words) {
    std::vector<std::string> working_vocab;
    std::vector<symbol_id> symbol_to_id;
    {
        const std::vector<symbol_value> alphabet = collect_alphabet(words.symbols());
        if (!alphabet_within_limits(alphabet.size(), model.vocab_size)) return;
        symbol_to_id = number_alphabet(alphabet);
        working_vocab = spell_alphabet(alphabet);
    }
    symbol_chains chains = build_chains(words, symbol_to_id);
    words = word_table();
    std::vector<symbol_id>().swap(symbol_to_id);
    pair_index index = build_pair_index(chains);

    merge_table merge_rank;
    try {
        working_vocab =
            learn_merges(model.vocab_size, std::move(working_vocab), std::move(chains), std::move(index), merge_rank);
    } catch (...) {
        // A run that fails among the merges leaves those recorded so far.
        model.set_merge_rank(std::move(merge_rank));
        throw;
    }
    finish_training(model, std::move(working_vocab), std::move(merge_rank));
}

}  // namespace

void BPE::train_fromfile(const std::string& filepath, std::uint64_t /*buffer_size*/) {
    if (const auto problem = check_corpus_path(filepath)) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(problem->size()), problem->data());
        return;
    }
    word_table words;
    {
        std::ifstream file(filepath, std::ios::binary);
        if (!file) {
            std::fputs("[tokenizer trainer] : cant read the file !! \n", stderr);
            return;
        }
        words = load_word_table(file);
    }
    train_words(*this, std::move(words));
}

void BPE::train_fromstream(std::vector<symbol_value>& stream) {
    const bool empty = stream.empty();
    word_table words = count_words(stream);
    std::vector<symbol_value>().swap(stream);
    // A stream without any value, not even a separator, ends the run once
    // the limits are checked against its empty alphabet, before anything is
    // written.
    if (empty) {
        alphabet_within_limits(0, vocab_size);
        return;
    }
    train_words(*this, std::move(words));
}
