// Encoder: UTF-8 text to token ids. The text is decoded whole into symbol
// values, every character is looked up as a one-character token (SPACE as the
// space marker, characters without a token dropped), and then the learnt
// merges are applied: always the adjacent pair with the lowest rank, the
// leftmost one among equal ranks, until no adjacent pair has a rank.
//
// Applying the merges by rescanning the whole list after each one would be
// quadratic. Instead the ids form a doubly linked list whose nodes keep the
// rank of the pair they start, and a min-heap holds (rank, position) entries,
// one pushed whenever a pair comes into being. Nodes never change order, so a
// node's index in the initial list orders live pairs exactly as their current
// index does: popping the heap, and skipping entries whose node no longer
// starts a pair of that rank, yields the same merges in the same order as the
// rescan, in O(n log n). Because the order is the same, so is the first
// failing merge and hence the error raised.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <queue>
#include <stdexcept>
#include <string>
#include <vector>

#include <utf8.h>

#include "model/bpe.hpp"
#include "model/symbol_text.hpp"

namespace {

using varnok::symbol_id;
using varnok::symbol_value;

// SPACE; only this character is looked up as the space marker.
constexpr symbol_value space = 0x0020;
// The rank of "no merge": a pair with it is never merged.
constexpr std::uint32_t no_rank = std::numeric_limits<std::uint32_t>::max();

// One id of the list. rank belongs to the pair that starts here (this node
// and the next); it is no_rank when there is no next node, when the pair has
// no merge, and when the node was merged away.
struct node {
    std::int32_t prev;
    std::int32_t next;
    std::uint32_t rank;
    symbol_id id;
};

// A heap entry: rank in the upper half, node position in the lower half, so
// that plain integer order is (rank, position) order.
using candidate = std::uint64_t;

candidate make_candidate(std::uint32_t rank, std::int32_t position) {
    return (static_cast<candidate>(rank) << 32) | static_cast<std::uint32_t>(position);
}

// The whole text as symbol values; a malformed text fails here, before any
// character is looked up.
std::vector<symbol_value> decode_symbols(const std::string& text) {
    std::vector<symbol_value> symbols;
    symbols.reserve(text.size());
    auto it = text.begin();
    while (it != text.end()) symbols.push_back(static_cast<symbol_value>(utf8::next(it, text.end()) & 0xFFFF));
    return symbols;
}

// The id of every character that has a one-character token, in text order.
std::vector<symbol_id> lookup_symbols(const BPE& model, std::vector<symbol_value> symbols) {
    std::vector<symbol_id> ids;
    ids.reserve(symbols.size());
    for (const symbol_value value : symbols) {
        const auto found = model.token_to_id.find(varnok::symbol_text(value == space ? varnok::space_marker : value));
        if (found != model.token_to_id.end()) ids.push_back(static_cast<symbol_id>(found->second));
    }
    return ids;
}

// The text of token id. An assigned model can hold ids beyond vocab in
// token_to_id; merging one is refused rather than read out of bounds.
const std::string& token_text(const BPE& model, symbol_id id) {
    if (id >= model.vocab.size())
        throw std::out_of_range("token id " + std::to_string(id) + " is not in vocab (size " +
                                std::to_string(model.vocab.size()) + ")");
    return model.vocab[id];
}

// Applies the merges to ids and returns the merged ids.
std::vector<symbol_id> apply_merges(const BPE& model, std::vector<symbol_id> ids) {
    if (ids.size() < 2) return ids;
    if (ids.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::length_error("text too long to encode");
    const auto count = static_cast<std::int32_t>(ids.size());

    auto rank_of = [&model](symbol_id left, symbol_id right) {
        const auto found = model.merge_rank.find(varnok::make_pair_key(left, right));
        return found == model.merge_rank.end() ? no_rank : found->second;
    };

    std::vector<node> nodes(ids.size());
    std::vector<candidate> initial;
    for (std::int32_t i = 0; i < count; ++i) {
        const auto at = static_cast<std::size_t>(i);
        const bool last = i + 1 == count;
        const std::uint32_t rank = last ? no_rank : rank_of(ids[at], ids[at + 1]);
        nodes[at] = {i - 1, last ? -1 : i + 1, rank, ids[at]};
        if (rank != no_rank) initial.push_back(make_candidate(rank, i));
    }
    ids = {};
    std::priority_queue<candidate, std::vector<candidate>, std::greater<>> heap(std::greater<>{},
                                                                              std::move(initial));

    // Sets the rank of the pair that starts at position i, and offers it.
    auto refresh = [&](std::int32_t i) {
        node& n = nodes[static_cast<std::size_t>(i)];
        n.rank = n.next == -1 ? no_rank : rank_of(n.id, nodes[static_cast<std::size_t>(n.next)].id);
        if (n.rank != no_rank) heap.push(make_candidate(n.rank, i));
    };

    std::string merged_text;
    while (!heap.empty()) {
        const candidate top = heap.top();
        heap.pop();
        const auto p = static_cast<std::int32_t>(top & 0xFFFFFFFF);
        node& left = nodes[static_cast<std::size_t>(p)];
        if (left.rank != static_cast<std::uint32_t>(top >> 32)) continue;
        node& right = nodes[static_cast<std::size_t>(left.next)];

        merged_text = token_text(model, left.id);
        merged_text += token_text(model, right.id);
        const auto found = model.token_to_id.find(merged_text);
        if (found == model.token_to_id.end()) throw std::out_of_range("invalid unordered_map<K, T> key");

        left.id = static_cast<symbol_id>(found->second);
        left.next = right.next;
        if (right.next != -1) nodes[static_cast<std::size_t>(right.next)].prev = p;
        right.rank = no_rank;
        refresh(p);
        if (left.prev != -1) refresh(left.prev);
    }

    // The first node is never merged away: a merge keeps its left node.
    std::vector<symbol_id> merged;
    for (std::int32_t i = 0; i != -1; i = nodes[static_cast<std::size_t>(i)].next)
        merged.push_back(nodes[static_cast<std::size_t>(i)].id);
    return merged;
}

}  // namespace

std::vector<symbol_id> BPE::encode(const std::string& text) const {
    if (vocab.empty()) {
        std::fputs("[BPE::encode] model isnt trained yet !\n", stderr);
        return {};
    }
    std::vector<symbol_id> ids = lookup_symbols(*this, decode_symbols(text));
    if (ids.empty()) {
        std::fputs("[error] empty \n", stderr);
        return {};
    }
    return apply_merges(*this, std::move(ids));
}
