// The trainer core: turns a symbol stream into the model's vocab, merge_rank
// and token_to_id by chaining the alphabet, chain, pair index and merge
// stages. A run refused before the merges leaves the model as it was.
#include <utility>

#include "model/bpe.hpp"
#include "trainer/alphabet.hpp"
#include "trainer/merge_loop.hpp"
#include "trainer/pair_index.hpp"
#include "trainer/symbol_chains.hpp"

void BPE::train_fromstream(std::vector<varnok::symbol_value>& stream) {
    using namespace varnok;
    std::vector<std::string> working_vocab;
    std::vector<symbol_id> symbol_to_id;
    {
        const std::vector<symbol_value> alphabet = collect_alphabet(stream);
        if (!alphabet_within_limits(alphabet.size(), vocab_size)) return;
        symbol_to_id = number_alphabet(alphabet);
        working_vocab = spell_alphabet(alphabet);
    }
    // A stream without any value (not even a separator) ends the run here,
    // before anything is written.
    if (stream.empty()) return;

    symbol_chains chains = build_chains(stream, symbol_to_id);
    std::vector<symbol_id>().swap(symbol_to_id);
    pair_index index = build_pair_index(chains);
    working_vocab = learn_merges(*this, std::move(working_vocab), std::move(chains), std::move(index));
    finish_training(*this, std::move(working_vocab));
}
