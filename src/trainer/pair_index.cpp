// Pair index: built by a count pass, a layout of the segments in table order
// and a fill pass, so that no list is allocated on its own. Later additions
// are collected per merge and settled in key order, which keeps every list
// contiguous without copying: a pair raised by a merge is new in that merge.
#include "trainer/pair_index.hpp"

#include <algorithm>

namespace varnok {
namespace {

// Calls f(key, left node) for every pair of neighbours, word by word in
// stream order and left to right within a word.
template <class F>
void for_each_pair(const symbol_chains& chains, F&& f) {
    const auto node = [&](std::int32_t i) -> const symbol_node& { return chains.nodes[static_cast<std::size_t>(i)]; };
    for (const std::int32_t start : chains.word_starts)
        for (std::int32_t at = start, next; (next = node(at).next) != -1; at = next)
            f(make_pair_key(node(at).id, node(next).id), at);
}

}  // namespace

pair_index build_pair_index(const symbol_chains& chains) {
    pair_index index;
    for_each_pair(chains, [&](pair_key key, std::int32_t) { ++index.pair_table[key].count; });

    std::size_t total = 0;
    for (auto& [key, entry] : index.pair_table) {
        entry.begin = entry.end = total;
        total += static_cast<std::size_t>(entry.count);
    }
    index.pair_positions.resize(total);

    for_each_pair(chains, [&](pair_key key, std::int32_t at) {
        pair_entry& entry = index.pair_table.find(key)->second;
        index.pair_positions[entry.end++] = at;
    });
    return index;
}

std::int32_t raise_pair(pair_index& index, pair_key key, std::int32_t x) {
    pair_entry& entry = index.pair_table[key];
    if (entry.count == 0) entry.begin = entry.end = index.pair_positions.size();
    index.raised.emplace_back(key, x);
    return ++entry.count;
}

void lower_pair(pair_index& index, pair_key key) {
    const auto it = index.pair_table.find(key);
    if (it != index.pair_table.end() && it->second.count > 0) --it->second.count;
}

void settle_positions(pair_index& index) {
    auto& positions = index.pair_positions;
    std::sort(index.raised.begin(), index.raised.end());
    for (auto group = index.raised.begin(); group != index.raised.end(); ) {
        const pair_key key = group->first;
        pair_entry& entry = index.pair_table.find(key)->second;
        if (entry.end != positions.size()) {
            const std::size_t length = entry.end - entry.begin;
            const std::size_t moved = positions.size();
            positions.resize(moved + length);
            std::copy_n(positions.begin() + static_cast<std::ptrdiff_t>(entry.begin), length,
                        positions.begin() + static_cast<std::ptrdiff_t>(moved));
            entry.begin = moved;
        }
        for (; group != index.raised.end() && group->first == key; ++group) positions.push_back(group->second);
        entry.end = positions.size();
    }
    index.raised.clear();
}

std::span<const std::int32_t> positions_of(const pair_index& index, const pair_entry& entry) {
    return {index.pair_positions.data() + entry.begin, entry.end - entry.begin};
}

}  // namespace varnok
