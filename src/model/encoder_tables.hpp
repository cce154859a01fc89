// What encode derives from the model's three tables and keeps between calls:
// the id of each symbol value's one-character token, the rank and merged id
// of each pair, the space marker's id with the right ids, and the word cache.
// The model builds them at the first encode after a change (the pair ranks
// and right ids in one pass over merge_rank, characters and merged ids as
// each is first needed) and drops them at every change (BPE::replace).
//
// Why a kept answer is exact: the tables do not change while the answer is
// kept, since every change drops it; a lookup in them has no effect beyond
// its answer; so a kept answer is the one the same lookup would give now, at
// whatever moment the literal algorithm makes it. A lookup that fails is not
// kept, so it fails again, with the same error, when the algorithm meets it.
//
// Memory, for a model of M merges: 256 KiB of characters, 8 KiB of right ids,
// 12 bytes per slot of the pair table (2M rounded up to a power of two; 768
// KiB for 32,000 merges), and the word cache (word_cache.hpp: at most 29 MiB).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/bpe.hpp"
#include "model/types.hpp"
#include "model/word_cache.hpp"

namespace varnok {

// The rank of "no merge": a pair with it is never merged.
inline constexpr std::uint32_t no_rank = 0xFFFFFFFF;

// Pair key to rank and merged id for every pair of merge_rank whose rank is
// not no_rank (the others are never merged, so they are left out): open
// addressing over a power of two of slots, at most half of them used, an
// empty slot having the rank no_rank.
class pair_table {
public:
    explicit pair_table(const BPE::merge_table& merge_rank);

    // The rank of the pair (left, right), or no_rank.
    std::uint32_t rank(symbol_id left, symbol_id right) const noexcept {
        return slots_[find(make_pair_key(left, right))].rank;
    }

    // The id of the token made by merging left and right, a pair that has a
    // rank: the low 16 bits of what token_to_id holds for the text of left
    // followed by the text of right. The first merge of a pair looks that up
    // and keeps the answer, so later merges skip building the text. The same
    // failures as the lookup: std::out_of_range "token id N is not in vocab
    // (size S)" for left or right beyond vocab (left first), and
    // std::out_of_range "invalid unordered_map<K, T> key" for a text that
    // token_to_id lacks. A failure is not kept, so the pair fails again, alike.
    symbol_id merged(const BPE& model, symbol_id left, symbol_id right);

    // Whether id is a right id: the right half of a pair with a rank.
    bool is_right_id(symbol_id id) const noexcept { return right_ids_[id]; }

private:
    // Merged ids fit in 16 bits; this marks one not looked up yet.
    static constexpr std::uint32_t unresolved = 0x10000;

    struct entry {
        pair_key key;
        std::uint32_t rank;
        std::uint32_t merged;
    };

    // The slot of key, or the empty slot where probing for it stops.
    std::size_t find(pair_key key) const noexcept {
        for (std::size_t i = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_);;
             i = (i + 1) & (slots_.size() - 1))
            if (slots_[i].rank == no_rank || slots_[i].key == key) return i;
    }

    std::vector<entry> slots_;
    int shift_;
    std::vector<bool> right_ids_;
    std::string text_;
};

// All that encode keeps for one version of a model's tables.
class encoder_tables {
public:
    // What the lookup of a value's one-character token gives: the token's id
    // (low 16 bits of the stored value), no_token, or not_encodable for
    // 0xD800 to 0xDFFF, which have no UTF-8 text (the lookup fails with
    // utf8::invalid_code_point).
    static constexpr std::int32_t no_token = -1;
    static constexpr std::int32_t not_encodable = -2;

    explicit encoder_tables(const BPE& model);

    // The answer for value, SPACE being looked up as the space marker. Each
    // value of the symbol space is looked up at its first use and its answer
    // kept in a flat table.
    std::int32_t char_id(const BPE& model, symbol_value value) {
        const std::int32_t id = char_ids_[value];
        return id != not_looked_up ? id : look_up(model, value);
    }

    pair_table pairs;
    // The space marker's id when the model admits the split into words (the
    // marker has a token and its id is not a right id), else no_token.
    std::int32_t word_marker;
    // Whether each ASCII character has the id word_marker.
    std::array<bool, 0x80> starts_word;
    // The merged ids of the words met so far.
    word_cache words;

private:
    static constexpr std::int32_t not_looked_up = -3;

    std::int32_t look_up(const BPE& model, symbol_value value);

    std::unique_ptr<std::int32_t[]> char_ids_;
};

}  // namespace varnok
