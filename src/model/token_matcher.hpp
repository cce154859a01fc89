// Longest match with checked boundaries: the result of merging a run of
// one-character ids, found without replaying the merges, for a model whose
// merges were learnt. Such a model has an alphabet of one-character tokens
// (ids 0 to A-1), then one token per merge in rank order (id A+rank, the text
// of its two parts), texts that differ, and parts older than the token they
// make. The matcher checks this when it is built and refuses other models,
// which keep the rescan.
//
// In such a model the merged ids of a run are the one sequence of tokens that
// spells it in which every token merges back to itself and every two
// neighbours are compatible (merging the two alone gives the two back). So a
// run is read from left to right taking the longest token that matches there
// and is compatible with the token before it, else the next shorter one, else
// going back one token; a position from which no way on was found is marked
// and never tried again. Compatibility is decided by undoing the two tokens'
// merges at their common edge, latest first, and kept. Why each step is
// exact: docs/encoder.md.
//
// Memory, for a model of M merges: 8 bytes per trie edge, at most three
// quarters full (1 MiB at 32,000 tokens), 4 bytes per merge, one byte per
// token, and the compatibility memo (at most 8 MiB).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "model/bpe.hpp"
#include "model/open_addressing.hpp"
#include "model/types.hpp"

namespace varnok {

class pair_table;

class token_matcher {
public:
    // The matcher of model, or null when model is not one whose merges were
    // learnt (see above); pairs is the pair table of the same model.
    static std::unique_ptr<token_matcher> of(const BPE& model, const pair_table& pairs);

    // Appends to out the ids that merging run (ids of one-character tokens)
    // gives. With stop_on_right_id, appends nothing and returns false if the
    // merges would at some point leave a right id on the first id; otherwise
    // returns true.
    bool merge(const pair_table& pairs, std::span<const symbol_id> run, bool stop_on_right_id,
               std::vector<symbol_id>& out);

private:
    explicit token_matcher(std::size_t alphabet, std::vector<std::uint32_t> parts);

    // The parts of merged token id (at least alphabet_).
    symbol_id left(symbol_id id) const noexcept { return static_cast<symbol_id>(parts_[id - alphabet_] >> 16); }
    symbol_id right(symbol_id id) const noexcept { return static_cast<symbol_id>(parts_[id - alphabet_]); }

    // Whether the token merges back to itself, decided at its first use.
    bool whole(const pair_table& pairs, symbol_id id);
    // Whether a followed by b stays a followed by b, kept in the memo.
    bool compatible(const pair_table& pairs, symbol_id a, symbol_id b);
    // Whether no merge crosses between a and b before both are formed.
    bool edges_hold(const pair_table& pairs, symbol_id a, symbol_id b) const noexcept;

    // The trie, in one table of 64-bit slots, so that it stays small enough
    // for the processor's caches: the slot of an edge is the number of the
    // node it leads to (plus first_node, the nodes below being the
    // one-character tokens, each numbered by its id). A used slot holds the
    // edge's parent node and character (its key, the low key_bits bits) and
    // the token whose text its node spells, or no_symbol, above them. An edge
    // is placed from the slot that the hash of its node's whole text picks,
    // not its parent's number, so that the slots of every prefix of a run can
    // be asked for at once, before the walk needs them one after the other.
    static constexpr std::uint32_t first_node = 1u << 16;
    static constexpr int key_bits = 38;
    static constexpr std::uint64_t key_mask = (std::uint64_t{1} << key_bits) - 1;
    static constexpr std::uint64_t free_slot = ~std::uint64_t{0};
    static std::uint64_t edge_key(std::uint32_t parent, symbol_id c) noexcept { return std::uint64_t{parent} << 16 | c; }
    // The hash of a text of one-character ids, extended by one more.
    static std::uint64_t extend(std::uint64_t hash, symbol_id c) noexcept {
        return (hash + c + 1) * 0x9E3779B97F4A7C15ULL;
    }
    // The node of the edge from parent by c, whose node's text hashes to
    // hash, and the token there, or {0, no_symbol} if there is no such edge
    // (node 0 is never a child).
    struct step_to {
        std::uint32_t node;
        symbol_id token;
    };
    step_to child(std::uint32_t parent, symbol_id c, std::uint64_t hash) const noexcept {
        const std::uint64_t key = edge_key(parent, c);
        for (std::size_t i = trie_probe_.home(hash);; i = trie_probe_.next(i)) {
            const std::uint64_t slot = trie_[i];
            if ((slot & key_mask) == key) return {first_node + static_cast<std::uint32_t>(i), static_cast<symbol_id>(slot >> key_bits)};
            if (slot == free_slot) return {0, no_symbol};
        }
    }
    // The node of the edge from parent by c, added if missing.
    std::uint32_t add_child(std::uint32_t parent, symbol_id c, std::uint64_t hash);
    // Fills matches_ with the tokens that match run at pos and end by
    // max_end, shortest first.
    void match(std::span<const symbol_id> run, std::size_t pos, std::size_t max_end);
    // The merged ids of run by going back where a token leads nowhere.
    void search(const pair_table& pairs, std::span<const symbol_id> run);

    // The memo of compatible: pair key to 1 or 0; a free slot (as a new one
    // is) has the key free_pair, which names no pair of tokens.
    static constexpr pair_key free_pair = 0xFFFFFFFF;
    struct memo_slot {
        pair_key key = free_pair;
        std::uint32_t ok = 0;
    };
    static constexpr std::size_t memo_first_slots = 4096;
    void prefetch_memo(symbol_id a, symbol_id b) const noexcept {
        __builtin_prefetch(&memo_[memo_probe_.home(multiplicative_hash(make_pair_key(a, b)))]);
    }
    static constexpr std::size_t memo_max_slots = std::size_t{1} << 20;

    // Per token, bits: whether it merges back to itself is known; it does; a
    // right id lies on its left edge (the ids its first character goes
    // through as it is merged).
    static constexpr std::uint8_t whole_known = 1, is_whole = 2, right_on_left_edge = 4;

    std::size_t alphabet_;
    std::vector<std::uint32_t> parts_;
    std::vector<std::uint8_t> flags_;
    std::vector<std::uint64_t> trie_;
    linear_probe trie_probe_;
    std::vector<memo_slot> memo_;
    linear_probe memo_probe_;
    std::size_t memo_used_ = 0;

    // Working memory of merge.
    struct step {
        symbol_id token;
        std::uint32_t end;
    };
    std::vector<step> chosen_;
    std::vector<std::uint8_t> dead_;
    std::vector<step> matches_;
    std::vector<symbol_id> stack_;
};

}  // namespace varnok
