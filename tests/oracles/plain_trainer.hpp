// Oracle: a deliberately plain trainer. The alphabet gets ids in ascending
// order of value; every merge recounts all pairs over the words (each word
// weighing its number of occurrences), takes the largest count, the smallest
// pair key among equal counts, and joins the pair left to right within every
// word; token_to_id maps each text to its largest id. Limits, refusals and
// surrogates are not its business: callers give it streams that train.
#pragma once

#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <utf8.h>

#include "model/types.hpp"
#include "symbol_stream.hpp"

namespace oracle {

struct plain_model {
    std::vector<std::string> vocab;
    varnok::merge_table merge_rank;
    varnok::token_table token_to_id;
};

inline plain_model plain_train(const stream& values, std::int32_t vocab_size) {
    using varnok::symbol_id;
    std::map<varnok::symbol_value, symbol_id> ids;
    for (const varnok::symbol_value v : values)
        if (v != 0) ids[v] = 0;
    plain_model model;
    for (auto& [value, id] : ids) {
        id = static_cast<symbol_id>(model.vocab.size());
        model.vocab.emplace_back();
        utf8::append(value, std::back_inserter(model.vocab.back()));
    }

    std::vector<std::pair<std::vector<symbol_id>, std::uint64_t>> words;
    for (const auto& [word, count] : words_of(values)) {
        std::vector<symbol_id> spelled;
        for (const varnok::symbol_value v : word) spelled.push_back(ids[v]);
        words.emplace_back(std::move(spelled), count);
    }

    while (model.vocab.size() < static_cast<std::size_t>(vocab_size)) {
        std::unordered_map<varnok::pair_key, std::uint64_t> counts;
        for (const auto& [w, count] : words)
            for (std::size_t i = 0; i + 1 < w.size(); ++i) counts[varnok::make_pair_key(w[i], w[i + 1])] += count;
        if (counts.empty()) break;
        auto best = counts.begin();
        for (auto it = counts.begin(); it != counts.end(); ++it)
            if (it->second > best->second || (it->second == best->second && it->first < best->first)) best = it;

        const varnok::pair_key key = best->first;
        const auto merged = static_cast<symbol_id>(model.vocab.size());
        model.merge_rank[key] = static_cast<std::uint32_t>(model.merge_rank.size());
        model.vocab.push_back(model.vocab[varnok::left_of(key)] + model.vocab[varnok::right_of(key)]);
        for (auto& [w, count] : words) {
            std::vector<symbol_id> joined;
            for (std::size_t i = 0; i < w.size(); ++i) {
                if (i + 1 < w.size() && varnok::make_pair_key(w[i], w[i + 1]) == key) {
                    joined.push_back(merged);
                    ++i;
                } else {
                    joined.push_back(w[i]);
                }
            }
            w = std::move(joined);
        }
    }
    for (std::size_t id = 0; id < model.vocab.size(); ++id)
        model.token_to_id[model.vocab[id]] = static_cast<std::uint32_t>(id);
    return model;
}

}  // namespace oracle
