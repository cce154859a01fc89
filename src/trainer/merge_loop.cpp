// Merge loop: selects pairs from a lazy max-heap. Entries are never updated
// in place: after a merge, every pair it formed is pushed at its count, and
// an entry found above its pair's present count is pushed again at that
// count. So every pair that occurs has an entry at or above its count, and
// the top current entry is the largest count, ties going to the smallest key.
// A merge of many places can be split: its places are cut between words into
// parts that a caller's threads join at once, each collecting what changed
// around its joins by neighbour rather than in the pair index, which the
// calling thread then updates from the parts in order. In a split run,
// smaller merges collect their changes the same way on the calling thread,
// which looks up each pair once per neighbour rather than once per place.
#include "trainer/merge_loop.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "model/encoder.hpp"  // varnok::interrupted
#include "trainer/progress_bar.hpp"

namespace varnok {
namespace {

struct heap_entry {
    pair_key key;
    std::uint64_t count;  // the pair's count when the entry was pushed
};

// Heap order: a larger count first, then a smaller key. A type of its own,
// not a function, so that the heap's algorithms inline it.
struct below_t {
    bool operator()(const heap_entry& a, const heap_entry& b) const noexcept {
        return a.count != b.count ? a.count < b.count : a.key > b.key;
    }
};
constexpr below_t below;

using merge_heap = std::vector<heap_entry>;

// How many places ahead a merge asks for a node to be loaded.
constexpr std::size_t prefetch_distance = 16;

void push(merge_heap& heap, heap_entry entry) {
    heap.push_back(entry);
    std::push_heap(heap.begin(), heap.end(), below);
}

heap_entry pop(merge_heap& heap) {
    std::pop_heap(heap.begin(), heap.end(), below);
    const heap_entry top = heap.back();
    heap.pop_back();
    return top;
}

// One entry per pair that occurs now, at its present count.
merge_heap fill_heap(const pair_index& index) {
    merge_heap heap;
    index.pairs.for_each([&](const pair_entry& entry) {
        if (entry.count > 0) heap.push_back({entry.key, entry.count});
    });
    std::make_heap(heap.begin(), heap.end(), below);
    return heap;
}

// Pops until an entry is current (its count is the pair's present count,
// above 0). An entry above a positive present count is pushed again at that
// count; one below it is dropped, since a newer entry carries the rise.
std::optional<pair_key> select_pair(merge_heap& heap, const pair_index& index) {
    while (!heap.empty()) {
        const heap_entry top = pop(heap);
        const pair_entry* entry = index.pairs.find(top.key);
        const std::uint64_t present = entry == nullptr ? 0 : entry->count;
        if (present == 0) continue;
        if (top.count == present) return top.key;
        if (top.count > present) push(heap, {top.key, present});
    }
    return std::nullopt;
}

// Where the joins of a merge of (a, b) into merged report what they changed
// around each place: on its left, the pair (l, a) at node at became
// (l, merged); on its right, (b, r) at node at became (merged, r); each in
// a word that occurs weight times.
struct index_changes {
    pair_index& index;
    symbol_id a, b, merged;

    void left(symbol_id l, std::int32_t at, std::uint64_t weight) {
        lower_pair(index, make_pair_key(l, a), weight);
        raise_pair(index, make_pair_key(l, merged), at, weight);
    }
    void right(symbol_id r, std::int32_t at, std::uint64_t weight) {
        lower_pair(index, make_pair_key(b, r), weight);
        raise_pair(index, make_pair_key(merged, r), at, weight);
    }
};

// Joins the places of pair (a, b), ascending, left to right into token
// merged, and reports the pairs around each join to changes. A place
// changed earlier (as in the middle of a run aaa) is passed over. Only the
// nodes of the places' words are read and written.
template <class Changes>
void join_places(std::span<const std::int32_t> places, symbol_id a, symbol_id b, symbol_id merged,
                 symbol_chains& chains, Changes& changes) {
    if (places.empty()) return;
    const auto node = [&](std::int32_t i) -> symbol_node& { return chains.nodes[static_cast<std::size_t>(i)]; };
    // The places ascend, and so do the runs of their words' weights.
    std::size_t run = chains.run_of(places.front());
    for (std::size_t k = 0; k < places.size(); ++k) {
        // The places lie far apart in the node array: fetch ahead to overlap the misses.
        if (k + prefetch_distance < places.size()) __builtin_prefetch(&node(places[k + prefetch_distance]));
        const std::int32_t p = places[k];
        symbol_node& left = node(p);
        if (left.id != a || left.next == -1) continue;
        symbol_node& right = node(left.next);
        if (right.id != b) continue;

        const std::int32_t r = right.next;
        left.id = merged;
        left.next = r;
        right.id = no_symbol;
        if (r != -1) node(r).prev = p;

        while (run + 1 < chains.weights.size() && chains.weights[run + 1].first_node <= p) ++run;
        const std::uint64_t weight = chains.weights[run].weight;
        if (left.prev != -1) changes.left(node(left.prev).id, left.prev, weight);
        if (r != -1) changes.right(node(r).id, p, weight);
    }
}

}  // namespace

neighbour_changes::neighbour_changes(std::size_t ids) {
    for (std::size_t side = 0; side < 2; ++side) {
        weight_[side].assign(ids, 0);
        entry_[side].assign(ids, 0);
    }
}

void neighbour_changes::add(std::size_t side, symbol_id neighbour, std::int32_t at, std::uint64_t weight) {
    std::uint64_t& sum = weight_[side][neighbour];
    // A weight is at least 1, so a sum of 0 marks a neighbour not yet met.
    if (sum == 0) touched_[side].push_back(neighbour);
    sum += weight;
    won_.push_back({at, static_cast<std::uint32_t>(side << 16 | neighbour)});
}

void neighbour_changes::apply(std::span<neighbour_changes> parts, pair_index& index, symbol_id a, symbol_id b,
                              symbol_id merged) {
    // First the pairs won. Each holds merged, a token made just now, so its
    // count starts at 0 and its list afresh; the places go to index.raised
    // in the order of the joins, part after part, as the joins one after the
    // other would have raised them.
    for (neighbour_changes& part : parts) {
        for (std::size_t side = 0; side < 2; ++side) {
            for (const symbol_id neighbour : part.touched_[side]) {
                const pair_key key = side == 0 ? make_pair_key(neighbour, merged) : make_pair_key(merged, neighbour);
                const std::uint32_t position = index.pairs.find_or_add(key);
                pair_entry& entry = index.pairs.at(position);
                if (entry.count == 0) entry.begin = entry.end = index.pair_positions.size();
                entry.count += part.weight_[side][neighbour];
                part.entry_[side][neighbour] = position;
            }
        }
        for (const won_place& place : part.won_) {
            const std::uint32_t position = part.entry_[place.side_and_id >> 16][place.side_and_id & 0xFFFF];
            ++index.pairs.at(position).unsettled;
            index.raised.push_back({place.node, position});
        }
        part.won_.clear();
    }
    // Then the pairs lost: a pair lost may be one won earlier in the merge
    // (a place (merged, a) in abab), so its count now holds what it won.
    // Apart from the merged pair, whose count is 0 and stays so, no count
    // falls below what it loses, so the sums change what the joins one by
    // one would have.
    for (neighbour_changes& part : parts) {
        for (std::size_t side = 0; side < 2; ++side) {
            for (const symbol_id neighbour : part.touched_[side]) {
                const pair_key key = side == 0 ? make_pair_key(neighbour, a) : make_pair_key(b, neighbour);
                lower_pair(index, key, part.weight_[side][neighbour]);
                part.weight_[side][neighbour] = 0;
            }
            part.touched_[side].clear();
        }
    }
}

std::vector<std::size_t> cut_places(std::span<const std::int32_t> places, unsigned parts,
                                    const symbol_chains& chains) {
    std::vector<std::size_t> bounds = {0};
    for (unsigned k = 1; k < parts; ++k) {
        std::size_t cut = std::max(places.size() * k / parts, bounds.back());
        if (cut > 0 && cut < places.size()) {
            // The first node after the word of the place before the cut.
            const auto next_word =
                std::upper_bound(chains.word_starts.begin(), chains.word_starts.end(), places[cut - 1]);
            if (next_word == chains.word_starts.end()) {
                cut = places.size();
            } else {
                while (cut < places.size() && places[cut] < *next_word) ++cut;
            }
        }
        bounds.push_back(cut);
    }
    bounds.push_back(places.size());
    return bounds;
}

namespace {

// Joins every occurrence of pair key, left to right, into token merged,
// updates the pairs around each occurrence and pushes the pairs formed. A
// merge of many places is split: its places are cut between words into the
// split's parts, each joined with its changes collected apart, and the
// changes are then applied in part order. In a split run, a smaller merge
// still collects its changes, as one part on the calling thread.
void merge_occurrences(pair_key key, symbol_id merged, symbol_chains& chains, pair_index& index, merge_heap& heap,
                       std::vector<std::int32_t>& snapshot, const work_split& split,
                       std::vector<neighbour_changes>& parts) {
    {
        // Compaction moves entries: the reference ends here.
        pair_entry& entry = *index.pairs.find(key);
        const auto listed = positions_of(index, entry);
        snapshot.assign(listed.begin(), listed.end());
        entry.count = 0;
    }
    // Each join adds at most two places: make room for them by closing the
    // gaps rather than by moving the array to a larger one.
    auto& positions = index.pair_positions;
    if (positions.size() + 2 * snapshot.size() > positions.capacity()) compact_pair_index(index);
    // The build and every merge add places in node order, so a list is
    // nearly always sorted already.
    if (!std::is_sorted(snapshot.begin(), snapshot.end())) std::sort(snapshot.begin(), snapshot.end());
    snapshot.erase(std::unique(snapshot.begin(), snapshot.end()), snapshot.end());

    const symbol_id a = left_of(key);
    const symbol_id b = right_of(key);
    if (split.splits() && snapshot.size() >= split.min_merge_places) {
        const std::vector<std::size_t> bounds = cut_places(snapshot, split.parts, chains);
        split.run_parts(split.parts, [&](unsigned part) {
            const std::span<const std::int32_t> places(snapshot.data() + bounds[part], bounds[part + 1] - bounds[part]);
            join_places(places, a, b, merged, chains, parts[part]);
        });
        neighbour_changes::apply(parts, index, a, b, merged);
    } else if (split.splits()) {
        join_places(snapshot, a, b, merged, chains, parts.front());
        neighbour_changes::apply(std::span(parts).first(1), index, a, b, merged);
    } else {
        index_changes changes{index, a, b, merged};
        join_places(snapshot, a, b, merged, chains, changes);
    }
    for (const pair_key formed : settle_positions(index)) {
        const std::uint64_t count = index.pairs.find(formed)->count;
        if (count > 0) push(heap, {formed, count});
    }
}

}  // namespace

std::vector<std::string> learn_merges(std::int32_t vocab_size, std::vector<std::string> working_vocab,
                                      symbol_chains chains, pair_index index, merge_table& merge_rank,
                                      const work_split& split) {
    merge_heap heap = fill_heap(index);
    std::vector<std::int32_t> snapshot;
    std::vector<neighbour_changes> parts;
    if (split.splits())
        parts.assign(split.parts, neighbour_changes(static_cast<std::size_t>(std::max(vocab_size, 1))));
    std::optional<std::chrono::steady_clock::time_point> last_check;
    std::uint32_t rank = 0;
    while (working_vocab.size() < static_cast<std::size_t>(vocab_size)) {
        if (split.should_stop) {
            const auto now = std::chrono::steady_clock::now();
            if (!last_check || now - *last_check >= split.stop_check_every) {
                last_check = now;
                if (split.should_stop()) throw interrupted();
            }
        }
        const std::optional<pair_key> key = select_pair(heap, index);
        if (!key) break;
        merge_rank[*key] = rank++;
        const auto merged = static_cast<symbol_id>(working_vocab.size());
        working_vocab.push_back(working_vocab[left_of(*key)] + working_vocab[right_of(*key)]);
        merge_occurrences(*key, merged, chains, index, heap, snapshot, split, parts);
        // Stale heap entries pile up; past three per known pair, start afresh.
        if (heap.size() > 3 * index.pairs.size()) {
            compact_pair_index(index);
            heap = fill_heap(index);
        }
        draw_progress_bar(static_cast<std::int32_t>(working_vocab.size()), vocab_size, "BPE Trainer");
    }
    return working_vocab;
}

token_table index_tokens(const std::vector<std::string>& vocab) {
    token_table token_to_id;
    token_to_id.reserve(vocab.size());
    for (std::size_t id = 0; id < vocab.size(); ++id) token_to_id[vocab[id]] = static_cast<std::uint32_t>(id);
    return token_to_id;
}

}  // namespace varnok
