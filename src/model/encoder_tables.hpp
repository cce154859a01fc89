// What encode derives from the model's three tables and keeps between calls:
// the id of each symbol value's one-character token, the rank and merged id
// of each pair, and the space marker's id with the right ids. The model
// builds them at the first encode after a change (the pair ranks and right
// ids in one pass over merge_rank, with the merged ids too where they go by
// rank, as in a trained model; characters, and other merged ids, as each is
// first needed) and drops them at every change (BPE::replace), together with
// its word cache (model_encoder). The batch encoder instead completes them up
// front (encoder_tables::complete), after which encoding only reads them, so
// that threads share one copy.
//
// Why a kept answer is exact: docs/encoder.md.
//
// Memory, for a model of M merges: 256 KiB of characters, 8 KiB of right ids,
// 64 bytes per bucket of the pair table (M/2 rounded up to a power of two; 1
// MiB for 32,000 merges); beside them the word cache (word_cache.hpp: at
// most 28 MiB).
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "model/bpe.hpp"
#include "model/open_addressing.hpp"
#include "model/types.hpp"

namespace varnok {

// The rank of "no merge": a pair with it is never merged.
inline constexpr std::uint32_t no_rank = 0xFFFFFFFF;

// Pair key to rank and merged id for every pair of merge_rank whose rank is
// not no_rank (the others are never merged, so they are left out): open
// addressing over buckets of six pairs, one cache line each: M/2 buckets for
// M merges (at least 2), rounded up to a power of two, so that about a third
// of the slots are used at most and some bucket always has a free slot, where
// every search ends. A pair lies in the first bucket from its home bucket on
// that had a free slot when it was put in, at the first free slot there, and
// no pair is ever taken out. So a bucket's used slots come first, and a pair
// missing from a bucket that still has a free slot is missing from the table.
class pair_table {
public:
    // With merged_by_rank, every merged id is known up front: the token of
    // the merge of rank r is merged_by_rank + r (see merged_by_rank below).
    explicit pair_table(const BPE::merge_table& merge_rank, std::optional<std::size_t> merged_by_rank = std::nullopt);

    // A pair as the table holds it: its rank (no_rank if it has none) and,
    // if it has one, the slot that merged takes.
    struct entry {
        std::uint32_t rank;
        std::size_t slot;
    };

    // The pair (left, right): the first slot of its home bucket that holds the
    // key answers. A free slot holds the key 0 and the rank no_rank, so when
    // it is the first to match it answers no_rank, rightly: the pair would lie
    // before it. Only a full home bucket without the key sends the search on;
    // otherwise the answer comes without a branch on what the line holds (when
    // no slot matched, the last one is free, its rank no_rank), so that the
    // lookups of a word wait for memory together rather than in turn.
    entry find(symbol_id left, symbol_id right) const noexcept {
        const pair_key key = make_pair_key(left, right);
        const std::size_t b = home(key);
        const bucket& in = buckets_[b];
        const unsigned at = match(in, key);
        if (at == bucket_slots && in.ranks[bucket_slots - 1] != no_rank) [[unlikely]]
            return find_beyond(key, b);
        return {in.ranks[std::min(at, bucket_slots - 1)], b << 3 | at};
    }
    std::uint32_t rank(symbol_id left, symbol_id right) const noexcept { return find(left, right).rank; }

    // The id of the token made by merging left and right, a pair that has a
    // rank, found at slot: the low 16 bits of what token_to_id holds for the
    // text of left followed by the text of right. The first merge of a pair
    // looks that up and keeps the answer, so later merges skip building the
    // text. The same failures as the lookup: std::out_of_range "token id N is
    // not in vocab (size S)" for left or right beyond vocab (left first), and
    // std::out_of_range "invalid unordered_map<K, T> key" for a text that
    // token_to_id lacks. A failure is not kept, so the pair fails again, alike,
    // and writes nothing: in complete tables (encoder_tables::complete) every
    // slot left unresolved is one that fails, so this only reads them.
    symbol_id merged(const BPE& model, symbol_id left, symbol_id right, std::size_t slot) {
        const bucket& in = buckets_[slot >> 3];
        return in.resolved >> (slot & 7) & 1 ? in.merged[slot & 7] : resolve(model, left, right, slot);
    }

    // Whether id is a right id: the right half of a pair with a rank.
    bool is_right_id(symbol_id id) const noexcept { return right_ids_[id]; }

private:
    static constexpr unsigned bucket_slots = 6;

    // Slot i of a bucket: keys[i], ranks[i], and merged[i] once bit i of
    // resolved is set. A slot's number is its bucket's index times 8 plus i.
    struct alignas(64) bucket {
        pair_key keys[bucket_slots];
        std::uint32_t ranks[bucket_slots];
        symbol_id merged[bucket_slots];
        std::uint8_t resolved;
    };

    // The first slot of in holding key, or bucket_slots if none does; the
    // keys are compared all at once, not one branch each.
    static unsigned match(const bucket& in, pair_key key) noexcept {
        unsigned matches = 1u << bucket_slots;
#if defined(__SSE2__)
        // Four keys, then two keys and two ranks, each four in one compare.
        const __m128i wanted = _mm_set1_epi32(static_cast<int>(key));
        const auto* line = reinterpret_cast<const __m128i*>(&in);
        const auto equal = [&](int half) {
            return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_load_si128(line + half), wanted))));
        };
        matches |= equal(0) | (equal(1) & 3u) << 4;
#else
        for (unsigned i = 0; i < bucket_slots; ++i) matches |= unsigned{in.keys[i] == key} << i;
#endif
        return static_cast<unsigned>(std::countr_zero(matches));
    }
    // find, past the full home bucket b.
    entry find_beyond(pair_key key, std::size_t b) const noexcept;

    std::size_t home(pair_key key) const noexcept { return probe_.home(multiplicative_hash(key)); }
    // Looks the merged id of the slot up and keeps it.
    symbol_id resolve(const BPE& model, symbol_id left, symbol_id right, std::size_t slot);
    // Resolves every slot whose lookup succeeds; the others stay unresolved.
    void resolve_all(const BPE& model);
    friend class encoder_tables;

    std::vector<bucket> buckets_;
    linear_probe probe_;
    std::vector<bool> right_ids_;
};

// The number of tokens before the first merge's, A, when the model's merged
// ids go by rank as training leaves them: token_to_id is the inverse of vocab
// and the token made by the merge of rank r is vocab[A + r], the text of its
// two parts, for ranks from 0 below the number of merges. Then what
// token_to_id gives for a merged text is A + r without looking it up. Else
// nothing, and each merged id is looked up at its first use.
std::optional<std::size_t> merged_by_rank(const BPE& model);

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
    // kept in a flat table; in complete tables every value is looked up
    // already, so this only reads.
    std::int32_t char_id(const BPE& model, symbol_value value) {
        const std::int32_t id = char_ids_[value];
        return id != not_looked_up ? id : look_up(model, value);
    }

    // Looks up every character and every merged id now, keeping each
    // lookup that fails unresolved, so that it fails where encoding meets it,
    // with the error the lookup gives. From then on encoding writes nothing
    // here, and several threads may encode with these tables at once (each
    // with its own word cache).
    void complete(const BPE& model);

    pair_table pairs;
    // The space marker's id when the model admits the split into words (the
    // marker has a token and its id is not a right id), else no_token.
    std::int32_t word_marker;
    // Whether each ASCII character has the id word_marker.
    std::array<bool, 0x80> starts_word;
    // Whether the space is the only ASCII character that starts a word.
    bool only_space_starts_word;

private:
    static constexpr std::int32_t not_looked_up = -3;

    std::int32_t look_up(const BPE& model, symbol_value value);

    std::unique_ptr<std::int32_t[]> char_ids_;
};

}  // namespace varnok
