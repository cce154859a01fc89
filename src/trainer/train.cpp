// Training: the one place where a run writes the model. A corpus becomes its
// table of distinct words (read from a file in one streaming pass, counted
// from a symbol stream, or handed over by a caller that counted it); the
// stages then take the table through the alphabet, the chains, the pair
// index and the merge loop, and the result is written into the model. A run
// refused or failing before the merges leaves the model as it was.
#include "trainer/train.hpp"

#include <cstdio>
#include <fstream>
#include <utility>

#include "model/bpe.hpp"
#include "trainer/alphabet.hpp"
#include "trainer/corpus_loader.hpp"
#include "trainer/merge_loop.hpp"
#include "trainer/pair_index.hpp"
#include "trainer/progress_bar.hpp"
#include "trainer/symbol_chains.hpp"
#include "trainer/word_table.hpp"

using namespace varnok;

// The run after the corpus is read, in four steps. A refusal, a surrogate or
// a failure before the merges leaves the model untouched; a failure among the
// merges or while their tokens are indexed leaves the merges recorded so far
// beside the model's previous vocab and token_to_id.
void varnok::train_on_words(BPE& model, word_table words, const work_split& split) {
    // 1. The alphabet: checked against the limits, numbered and spelled.
    std::vector<std::string> working_vocab;
    std::vector<symbol_id> symbol_to_id;
    {
        const std::vector<symbol_value> alphabet = collect_alphabet(words.symbols(), split);
        if (!alphabet_within_limits(alphabet.size(), model.vocab_size)) return;
        symbol_to_id = number_alphabet(alphabet);
        working_vocab = spell_alphabet(alphabet);
    }
    // 2. The chains of the distinct words, which then go, and the pair index.
    symbol_chains chains = build_chains(words, symbol_to_id, split);
    words = word_table();
    std::vector<symbol_id>().swap(symbol_to_id);
    pair_index index = build_pair_index(chains, split);

    // 3. The merges, and the index of the learnt tokens.
    merge_table merge_rank;
    token_table token_to_id;
    try {
        working_vocab =
            learn_merges(model.vocab_size, std::move(working_vocab), std::move(chains), std::move(index), merge_rank,
                         split);
        end_progress_bar();
        token_to_id = index_tokens(working_vocab);
    } catch (...) {
        model.set_merge_rank(std::move(merge_rank));
        throw;
    }
    // 4. The model's three tables replaced by the run's.
    model.set_merge_rank(std::move(merge_rank));
    model.set_vocab(std::move(working_vocab));
    model.set_token_to_id(std::move(token_to_id));
}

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
    train_on_words(*this, std::move(words));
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
    train_on_words(*this, std::move(words));
}
