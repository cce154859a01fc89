// Pair index: built by a count pass, a layout of the segments in table order
// and a fill pass, so that no list is allocated on its own. Later additions
// are collected and settled together: each pair that took places gets room
// for all of them at the end of the shared array, so its list stays one
// segment. A list is copied only when it had places and another segment
// follows it, which the merge loop never causes: the pairs it raises contain
// the token just made, so their lists start empty. Lists abandoned when a
// count falls to 0 leave gaps, which compact_pair_index closes in place.
#include "trainer/pair_index.hpp"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <numeric>

namespace varnok {
namespace {

constexpr std::size_t initial_slots = 1 << 10;

// Calls f(key, left node, weight) for every pair of neighbours of words
// first to last - 1, word by word in node order and left to right within a
// word.
template <class F>
void for_each_pair(const symbol_chains& chains, std::size_t first, std::size_t last, F&& f) {
    if (first == last) return;
    const auto node = [&](std::int32_t i) -> const symbol_node& { return chains.nodes[static_cast<std::size_t>(i)]; };
    auto run = chains.weights.begin() + static_cast<std::ptrdiff_t>(chains.run_of(chains.word_starts[first]));
    for (std::size_t w = first; w < last; ++w) {
        const std::int32_t start = chains.word_starts[w];
        while (std::next(run) != chains.weights.end() && std::next(run)->first_node <= start) ++run;
        for (std::int32_t at = start, next; (next = node(at).next) != -1; at = next)
            f(make_pair_key(node(at).id, node(next).id), at, run->weight);
    }
}

}  // namespace

pair_map::pair_map() : slots_(initial_slots), probe_(initial_slots) {}

pair_entry* pair_map::find(pair_key key) noexcept {
    const std::uint64_t s = slots_[seek(key)];
    return s == 0 ? nullptr : &at((s & 0xFFFFFFFF) - 1);
}

std::uint32_t pair_map::find_or_add(pair_key key) {
    if (const std::uint64_t s = slots_[seek(key)]; s != 0) return static_cast<std::uint32_t>((s & 0xFFFFFFFF) - 1);
    // Past half full, the index doubles first.
    if (!probe_.holds(size_ + 1)) reindex(2 * slots_.size());
    if ((size_ & block_mask) == 0 && (size_ >> block_bits) == blocks_.size())
        blocks_.push_back(std::make_unique_for_overwrite<pair_entry[]>(block_mask + 1));
    const auto position = static_cast<std::uint32_t>(size_++);
    at(position) = {};
    at(position).key = key;
    place(key, position);
    return position;
}

void pair_map::place(pair_key key, std::uint32_t position) noexcept {
    slots_[probe_.seek(multiplicative_hash(key), [&](std::size_t i) { return slots_[i] == 0; })] =
        (std::uint64_t{key} << 32) | (position + 1);
}

void pair_map::reindex(std::size_t slot_count) {
    std::vector<std::uint64_t>(slot_count).swap(slots_);
    probe_ = linear_probe(slot_count);
    for (std::size_t position = 0; position < size_; ++position)
        place(at(position).key, static_cast<std::uint32_t>(position));
}

void pair_map::drop_absent_pairs() {
    std::size_t kept = 0;
    for (std::size_t position = 0; position < size_; ++position)
        if (at(position).count != 0) at(kept++) = at(position);
    size_ = kept;
    blocks_.resize((size_ + block_mask) >> block_bits);
    std::size_t slot_count = initial_slots;
    while (slot_count < 2 * size_) slot_count *= 2;
    reindex(slot_count);
}

pair_index build_pair_index(const symbol_chains& chains, const work_split& split) {
    // 1. The words cut into runs of about equal nodes, one a part.
    const unsigned parts = split.parts_for(chains.nodes.size());
    const std::vector<std::size_t> first_word = cut_words(chains.word_starts, chains.nodes.size(), parts);

    // 2. Each part counts its pairs' weights, and their places in the
    //    entry's end, in a map of its own.
    std::vector<pair_map> counted(parts);
    split.run(parts, [&](unsigned k) {
        pair_map& pairs = counted[k];
        for_each_pair(chains, first_word[k], first_word[k + 1], [&](pair_key key, std::int32_t, std::uint64_t weight) {
            pair_entry& entry = pairs.at(pairs.find_or_add(key));
            entry.count += weight;
            ++entry.end;
        });
    });

    // 3. The parts' counts summed, in part order: the entries come in the
    //    order of each pair's first place, as from one count over every
    //    word. The segments are laid out back to back, and each part's places
    //    of a pair follow those of the parts before: a part's entry then
    //    ends where its places start, and the index's where they all end.
    pair_index index;
    if (parts == 1) {
        index.pairs = std::move(counted[0]);
    } else {
        for (pair_map& pairs : counted) {
            pairs.for_each([&](const pair_entry& part) {
                pair_entry& entry = index.pairs.at(index.pairs.find_or_add(part.key));
                entry.count += part.count;
                entry.end += part.end;
            });
        }
    }
    std::size_t total = 0;
    index.pairs.for_each([&](pair_entry& entry) {
        const std::size_t places = entry.end;
        entry.begin = entry.end = total;
        total += places;
    });
    if (parts > 1) {
        for (pair_map& pairs : counted) {
            pairs.for_each([&](pair_entry& part) {
                pair_entry& entry = *index.pairs.find(part.key);
                const std::size_t places = part.end;
                part.end = entry.end;
                entry.end += places;
            });
        }
    }
    // Room for the places that merges add, which compact_pair_index makes
    // again by closing gaps; pages of the room are touched only as places
    // arrive.
    index.pair_positions.reserve(total + total / 2);
    index.pair_positions.resize(total);

    // 4. Each part writes its places, in node order, from its entries' ends
    //    on (one part's entries are the index's own).
    split.run(parts, [&](unsigned k) {
        pair_map& own = parts == 1 ? index.pairs : counted[k];
        for_each_pair(chains, first_word[k], first_word[k + 1], [&](pair_key key, std::int32_t at, std::uint64_t) {
            index.pair_positions[own.find(key)->end++] = at;
        });
    });
    return index;
}

std::uint64_t raise_pair(pair_index& index, pair_key key, std::int32_t x, std::uint64_t weight) {
    const std::uint32_t position = index.pairs.find_or_add(key);
    pair_entry& entry = index.pairs.at(position);
    if (entry.count == 0) entry.begin = entry.end = index.pair_positions.size();
    ++entry.unsettled;
    index.raised.push_back({x, position});
    return entry.count += weight;
}

void lower_pair(pair_index& index, pair_key key, std::uint64_t weight) {
    if (pair_entry* entry = index.pairs.find(key)) entry->count -= std::min(weight, entry->count);
}

std::vector<pair_key> settle_positions(pair_index& index) {
    auto& positions = index.pair_positions;
    std::vector<pair_key> grown;
    for (const raised_place& place : index.raised) {
        // Nothing moved entries or shortened the array since the raise.
        assert(place.entry < index.pairs.size());
        pair_entry& entry = index.pairs.at(place.entry);
        assert(entry.begin <= entry.end && entry.end <= positions.size());
        if (entry.unsettled > 0) {
            const std::size_t tail = positions.size();
            const std::size_t length = entry.end - entry.begin;
            const bool moves = entry.end != tail;
            positions.resize(tail + (moves ? length : 0) + entry.unsettled);
            if (moves) {
                std::copy_n(positions.begin() + static_cast<std::ptrdiff_t>(entry.begin), length,
                            positions.begin() + static_cast<std::ptrdiff_t>(tail));
                entry.begin = tail;
                entry.end = tail + length;
            }
            entry.unsettled = 0;
            grown.push_back(entry.key);
        }
        positions[entry.end++] = place.node;
    }
    index.raised.clear();
    return grown;
}

void compact_pair_index(pair_index& index) {
    // Dropping pairs moves entries, which unsettled places point at.
    assert(index.raised.empty());
    index.pairs.drop_absent_pairs();
    // Sliding the lists down in the order they lie never overwrites a list
    // not yet moved.
    std::vector<pair_entry*> by_begin;
    by_begin.reserve(index.pairs.size());
    index.pairs.for_each([&](pair_entry& entry) { by_begin.push_back(&entry); });
    std::sort(by_begin.begin(), by_begin.end(), [](const pair_entry* a, const pair_entry* b) { return a->begin < b->begin; });
    auto& positions = index.pair_positions;
    std::size_t used = 0;
    for (pair_entry* entry : by_begin) {
        const std::size_t length = entry->end - entry->begin;
        if (entry->begin != used)
            std::copy_n(positions.begin() + static_cast<std::ptrdiff_t>(entry->begin), length,
                        positions.begin() + static_cast<std::ptrdiff_t>(used));
        entry->begin = used;
        entry->end = used + length;
        used += length;
    }
    positions.resize(used);
}

std::span<const std::int32_t> positions_of(const pair_index& index, const pair_entry& entry) {
    return {index.pair_positions.data() + entry.begin, entry.end - entry.begin};
}

}  // namespace varnok
