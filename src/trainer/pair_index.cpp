// Pair index: built by a count pass, a layout of the segments in table order
// and a fill pass, so that no list is allocated on its own. Later additions
// are collected and settled together: each pair that took places gets room
// for all of them at the end of the shared array, so its list stays one
// segment. A list is copied only when it had places and another segment
// follows it, which the merge loop never causes: the pairs it raises contain
// the token just made, so their lists start empty.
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
    // Each join of a merge adds at most two places, and there are at most
    // as many joins as pairs now: with this room the array never moves.
    // Pages of the room are touched only as places arrive.
    index.pair_positions.reserve(3 * total);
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
    ++entry.unsettled;
    index.raised.push_back({key, x, &entry});
    return ++entry.count;
}

void lower_pair(pair_index& index, pair_key key) {
    const auto it = index.pair_table.find(key);
    if (it != index.pair_table.end() && it->second.count > 0) --it->second.count;
}

std::vector<pair_key> settle_positions(pair_index& index) {
    auto& positions = index.pair_positions;
    std::vector<pair_key> grown;
    for (const raised_place& place : index.raised) {
        pair_entry& entry = *place.entry;
        if (entry.unsettled > 0) {
            const std::size_t tail = positions.size();
            const std::size_t length = entry.end - entry.begin;
            const bool moves = entry.end != tail;
            positions.resize(tail + (moves ? length : 0) + static_cast<std::size_t>(entry.unsettled));
            if (moves) {
                std::copy_n(positions.begin() + static_cast<std::ptrdiff_t>(entry.begin), length,
                            positions.begin() + static_cast<std::ptrdiff_t>(tail));
                entry.begin = tail;
                entry.end = tail + length;
            }
            entry.unsettled = 0;
            grown.push_back(place.key);
        }
        positions[entry.end++] = place.node;
    }
    index.raised.clear();
    return grown;
}

std::span<const std::int32_t> positions_of(const pair_index& index, const pair_entry& entry) {
    return {index.pair_positions.data() + entry.begin, entry.end - entry.begin};
}

}  // namespace varnok
