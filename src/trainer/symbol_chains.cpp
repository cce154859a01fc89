// Symbol chains: orders the words by falling count (ties in table order),
// sizes the arrays once, then links every word's nodes.
#include "trainer/symbol_chains.hpp"

#include <algorithm>
#include <numeric>

namespace varnok {

std::size_t symbol_chains::run_of(std::int32_t node) const {
    const auto run = std::upper_bound(weights.begin(), weights.end(), node,
                                      [](std::int32_t x, const weight_run& r) { return x < r.first_node; });
    return static_cast<std::size_t>(std::prev(run) - weights.begin());
}

symbol_chains build_chains(const word_table& words, const std::vector<symbol_id>& symbol_to_id) {
    std::vector<std::size_t> order(words.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return words.count(a) > words.count(b); });

    symbol_chains chains;
    chains.nodes.reserve(words.symbols().size());
    chains.word_starts.reserve(words.size());
    for (const std::size_t w : order) {
        const auto word = words.word(w);
        const auto start = static_cast<std::int32_t>(chains.nodes.size());
        if (chains.weights.empty() || chains.weights.back().weight != words.count(w))
            chains.weights.push_back({start, words.count(w)});
        chains.word_starts.push_back(start);
        for (std::size_t i = 0; i < word.size(); ++i) {
            const auto x = static_cast<std::int32_t>(chains.nodes.size());
            chains.nodes.push_back({symbol_to_id[word[i]], i == 0 ? -1 : x - 1, i + 1 == word.size() ? -1 : x + 1});
        }
    }
    return chains;
}

}  // namespace varnok
