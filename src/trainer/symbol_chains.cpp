// Symbol chains: sizes both arrays from one counting pass, refuses a corpus
// that 32-bit indices cannot address, then links every word's nodes.
#include "trainer/symbol_chains.hpp"

#include <stdexcept>
#include <string>

namespace varnok {

symbol_chains build_chains(std::vector<symbol_value>& stream, const std::vector<symbol_id>& symbol_to_id,
                           std::size_t node_limit) {
    std::size_t node_count = 0;
    std::size_t word_count = 0;
    symbol_value before = 0;
    for (const symbol_value v : stream) {
        if (v != 0) {
            ++node_count;
            if (before == 0) ++word_count;
        }
        before = v;
    }
    if (node_count > node_limit)
        throw std::length_error("corpus too large: " + std::to_string(node_count) + " symbols, at most " +
                                std::to_string(node_limit) + " can be indexed");

    symbol_chains chains;
    chains.nodes.reserve(node_count);
    chains.word_starts.reserve(word_count);
    std::int32_t start = -1;
    std::int32_t last = -1;
    for (const symbol_value v : stream) {
        if (v == 0) {
            if (start != -1) chains.word_starts.push_back(start);
            start = last = -1;
            continue;
        }
        const auto x = static_cast<std::int32_t>(chains.nodes.size());
        chains.nodes.push_back({symbol_to_id[v], last, -1});
        if (last != -1) chains.nodes[static_cast<std::size_t>(last)].next = x;
        if (start == -1) start = x;
        last = x;
    }
    if (start != -1) chains.word_starts.push_back(start);

    std::vector<symbol_value>().swap(stream);
    return chains;
}

}  // namespace varnok
