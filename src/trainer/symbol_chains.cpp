// Symbol chains: orders the words by falling count (ties in table order),
// lays out where each starts, then links every word's nodes, in parts when
// the run is split.
#include "trainer/symbol_chains.hpp"

#include <algorithm>
#include <numeric>

namespace varnok {

std::size_t symbol_chains::run_of(std::int32_t node) const {
    const auto run = std::upper_bound(weights.begin(), weights.end(), node,
                                      [](std::int32_t x, const weight_run& r) { return x < r.first_node; });
    return static_cast<std::size_t>(std::prev(run) - weights.begin());
}

symbol_chains build_chains(const word_table& words, const std::vector<symbol_id>& symbol_to_id,
                           const work_split& split) {
    // 1. The words by falling count, ties in table order.
    std::vector<std::size_t> order(words.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return words.count(a) > words.count(b); });

    // 2. Where each word starts, and the runs of its count.
    symbol_chains chains;
    chains.word_starts.reserve(words.size());
    std::size_t nodes = 0;
    for (const std::size_t w : order) {
        const auto start = static_cast<std::int32_t>(nodes);
        if (chains.weights.empty() || chains.weights.back().weight != words.count(w))
            chains.weights.push_back({start, words.count(w)});
        chains.word_starts.push_back(start);
        nodes += words.word(w).size();
    }

    // 3. Every word's nodes linked, runs of whole words in parts.
    chains.nodes.resize(nodes);
    const unsigned parts = split.parts_for(nodes);
    const std::vector<std::size_t> first_word = cut_words(chains.word_starts, nodes, parts);
    split.run(parts, [&](unsigned k) {
        for (std::size_t i = first_word[k]; i < first_word[k + 1]; ++i) {
            const auto word = words.word(order[i]);
            const std::int32_t start = chains.word_starts[i];
            for (std::size_t j = 0; j < word.size(); ++j) {
                const auto x = static_cast<std::int32_t>(start + static_cast<std::int32_t>(j));
                chains.nodes[static_cast<std::size_t>(x)] =
                    symbol_node(symbol_to_id[word[j]], j == 0 ? -1 : x - 1, j + 1 == word.size() ? -1 : x + 1);
            }
        }
    });
    return chains;
}

std::vector<std::size_t> cut_words(std::span<const std::int32_t> word_starts, std::size_t nodes, unsigned parts) {
    std::vector<std::size_t> first_word(parts + 1, word_starts.size());
    for (unsigned k = 0; k < parts; ++k) {
        const auto node = static_cast<std::int32_t>(nodes * k / parts);
        first_word[k] =
            static_cast<std::size_t>(std::lower_bound(word_starts.begin(), word_starts.end(), node) - word_starts.begin());
    }
    return first_word;
}

}  // namespace varnok
