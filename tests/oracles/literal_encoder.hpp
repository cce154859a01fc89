// The encoder's algorithm written out literally, as the reference that the
// fast encoder is compared with: after the initial lookup, every merge is
// preceded by a full scan for the adjacent pair of lowest rank (leftmost
// among equals). Quadratic in the text, and kept that simple on purpose; the
// only shortcut is that the rank of each adjacent pair is kept in an array
// and looked up again only where a merge changed the pair, so that texts of
// thousands of characters stay cheap to check.
// A merge fails as the encoder's does, with std::out_of_range and the same
// message: an id beyond vocab (the left one first), then a merged text that
// token_to_id lacks.
#pragma once

#include <utf8.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/bpe.hpp"

inline std::vector<varnok::symbol_id> literal_encode(const BPE& model, const std::string& text) {
    if (model.vocab().empty()) return {};
    std::vector<varnok::symbol_value> chars;
    for (auto it = text.begin(); it != text.end();)
        chars.push_back(static_cast<varnok::symbol_value>(utf8::next(it, text.end())));

    std::vector<varnok::symbol_id> ids;
    for (varnok::symbol_value c : chars) {
        std::string one;
        utf8::append(c == 0x20 ? varnok::space_marker : c, std::back_inserter(one));
        const auto found = model.token_to_id().find(one);
        if (found != model.token_to_id().end()) ids.push_back(static_cast<varnok::symbol_id>(found->second));
    }

    const auto rank_at = [&](std::size_t i) {
        const auto rank = model.merge_rank().find(varnok::make_pair_key(ids[i], ids[i + 1]));
        return rank == model.merge_rank().end() ? 0xFFFFFFFFu : rank->second;
    };
    // ranks[i] is the rank of the pair (ids[i], ids[i + 1]).
    std::vector<std::uint32_t> ranks;
    for (std::size_t i = 0; i + 1 < ids.size(); ++i) ranks.push_back(rank_at(i));

    while (ids.size() >= 2) {
        std::uint32_t best = 0xFFFFFFFFu;
        std::size_t at = ids.size();
        for (std::size_t i = 0; i < ranks.size(); ++i) {
            if (ranks[i] < best) {
                best = ranks[i];
                at = i;
            }
        }
        if (at == ids.size()) break;
        for (const varnok::symbol_id id : {ids[at], ids[at + 1]})
            if (id >= model.vocab().size())
                throw std::out_of_range("token id " + std::to_string(id) + " is not in vocab (size " +
                                        std::to_string(model.vocab().size()) + ")");
        const auto merged = model.token_to_id().find(model.vocab()[ids[at]] + model.vocab()[ids[at + 1]]);
        if (merged == model.token_to_id().end()) throw std::out_of_range("invalid unordered_map<K, T> key");
        ids[at] = static_cast<varnok::symbol_id>(merged->second);
        ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(at) + 1);
        ranks.erase(ranks.begin() + static_cast<std::ptrdiff_t>(at));
        if (at < ranks.size()) ranks[at] = rank_at(at);
        if (at > 0) ranks[at - 1] = rank_at(at - 1);
    }
    return ids;
}
